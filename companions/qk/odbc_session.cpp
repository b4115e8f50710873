#include "companions/qk/odbc_session.h"

#include <chrono>
#include <condition_variable>
#include <thread>

#include "companions/qk/os.h"
#include "platform/mutex.h"
#include "platform/platform.h"
#include "platform/thread_annotations.h"

// The system's ODBC declarations (os_odbc_win32.h or os_odbc_posix.h, chosen by the build).
#include QK_OS_ODBC_HEADER

namespace qk::odbc {

namespace {

// The driver manager's calls, loaded at run time by the first connection of the process, so
// that the library loads, and a file store works, on a machine without a driver manager. Kept
// loaded for the life of the process: a session may outlive any owner that would free it.
// One call a line: the formatter cannot keep this macro stable.
// clang-format off
#define QK_ODBC_CALLS(X) \
  X(SQLAllocHandle) \
  X(SQLBindParameter) \
  X(SQLCancel) \
  X(SQLDisconnect) \
  X(SQLDriverConnect) \
  X(SQLExecute) \
  X(SQLFetch) \
  X(SQLFreeHandle) \
  X(SQLFreeStmt) \
  X(SQLGetData) \
  X(SQLGetDiagRec) \
  X(SQLPrepare) \
  X(SQLRowCount) \
  X(SQLSetConnectAttr) \
  X(SQLSetEnvAttr) \
  X(SQLSetStmtAttr)
// clang-format on

struct Calls {
#define QK_ODBC_MEMBER(name) decltype(&::name) name = nullptr;
  QK_ODBC_CALLS(QK_ODBC_MEMBER)
#undef QK_ODBC_MEMBER
};

// Null when the driver manager or one of its calls cannot be found.
const Calls* DriverManager() {
  static const Calls* const loaded = []() -> const Calls* {
    const platform::LibHandle lib = platform::LoadDynamicLibrary(os::kDriverManager);
    if (!lib) return nullptr;
    static Calls calls;
    bool all = true;
#define QK_ODBC_FIND(name)                                                                \
  calls.name = reinterpret_cast<decltype(&::name)>(platform::GetProcAddress(lib, #name)); \
  all = all && calls.name;
    QK_ODBC_CALLS(QK_ODBC_FIND)
#undef QK_ODBC_FIND
    if (!all) {
      platform::FreeLibrary(lib);
      return nullptr;
    }
    return &calls;
  }();
  return loaded;
}

// Every call below is made once a connection handle exists, after Connect found them.
const Calls& Dm() { return *DriverManager(); }

// The driver sets the process's locale while it connects (psqlODBC), which two threads may
// not do at once: connections are made one at a time in the process.
TMutex ConnectLock;

bool Succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The first diagnostic record of the handle, or fallback when it has none.
Failure Diagnostic(SQLSMALLINT type, SQLHANDLE handle, const char* fallback) {
  SQLCHAR state[6] = {};
  SQLINTEGER native = 0;
  SQLCHAR text[1024] = {};
  SQLSMALLINT length = 0;
  if (handle && Succeeded(Dm().SQLGetDiagRec(type, handle, 1, state, &native, text,
                                             static_cast<SQLSMALLINT>(sizeof text), &length))) {
    return {reinterpret_cast<const char*>(state), reinterpret_cast<const char*>(text)};
  }
  return {"", fallback};
}

}  // namespace

// Cancels a statement that runs past its time-out, from a thread of its own (the running call
// holds the calling thread).
class Watchdog {
 public:
  Watchdog() : thread_([this] { Watch(); }) {}
  ~Watchdog() {
    {
      TLock<TMutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Arm(SQLHSTMT statement, uint32_t seconds) {
    {
      TLock<TMutex> lock(mutex_);
      statement_ = statement;
      deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      armed_ = true;
      cancelled_ = false;
    }
    wake_.notify_all();
  }
  // True when the statement was cancelled.
  bool Disarm() {
    TLock<TMutex> lock(mutex_);
    armed_ = false;
    return cancelled_;
  }

 private:
  void Watch() {
    TLock<TMutex> lock(mutex_);
    while (!quit_) {
      if (!armed_) {
        lock.Wait(wake_);
      } else if (std::chrono::steady_clock::now() >= deadline_) {
        Dm().SQLCancel(statement_);
        cancelled_ = true;
        armed_ = false;
      } else {
        lock.WaitUntil(wake_, deadline_);
      }
    }
  }

  TMutex mutex_;
  std::condition_variable wake_;
  bool quit_ GUARDED_BY(mutex_) = false;
  bool armed_ GUARDED_BY(mutex_) = false;
  bool cancelled_ GUARDED_BY(mutex_) = false;
  SQLHSTMT statement_ GUARDED_BY(mutex_) = SQL_NULL_HSTMT;
  std::chrono::steady_clock::time_point deadline_ GUARDED_BY(mutex_);
  std::thread thread_;
};

Session::Session() = default;

Session::~Session() { Disconnect(); }

bool Session::Connect(const std::string& connection, uint32_t query_timeout) {
  Disconnect();
  query_timeout_ = query_timeout;
  if (!DriverManager()) {
    failure_ = {"",
                std::string("the ODBC driver manager ") + os::kDriverManager + " cannot be loaded"};
    return false;
  }
  SQLHENV environment = SQL_NULL_HENV;
  if (!Succeeded(Dm().SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment))) {
    failure_ = {"", "no ODBC environment"};
    return false;
  }
  environment_ = environment;
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!Succeeded(Dm().SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION,
                                    reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)) ||
      !Succeeded(Dm().SQLAllocHandle(SQL_HANDLE_DBC, environment, &dbc))) {
    failure_ = Diagnostic(SQL_HANDLE_ENV, environment, "no ODBC connection handle");
    Disconnect();
    return false;
  }
  Dm().SQLSetConnectAttr(dbc, SQL_ATTR_CONNECTION_TIMEOUT,
                         reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(query_timeout)), 0);
  std::string text = connection;
  TLock<TMutex> lock(ConnectLock);
  const SQLRETURN rc = Dm().SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                                             SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  if (!Succeeded(rc)) {
    failure_ = Diagnostic(SQL_HANDLE_DBC, dbc, "connection refused by the driver");
    Dm().SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    Disconnect();
    return false;
  }
  connection_ = dbc;
  if (!watchdog_) watchdog_ = std::make_unique<Watchdog>();
  return true;
}

void Session::Disconnect() {
  for (auto& [sql, statement] : statements_) Dm().SQLFreeHandle(SQL_HANDLE_STMT, statement);
  statements_.clear();
  if (connection_) {
    Dm().SQLDisconnect(connection_);
    Dm().SQLFreeHandle(SQL_HANDLE_DBC, connection_);
    connection_ = nullptr;
  }
  if (environment_) {
    Dm().SQLFreeHandle(SQL_HANDLE_ENV, environment_);
    environment_ = nullptr;
  }
}

void* Session::Prepared(const char* sql) {
  for (auto& [text, statement] : statements_) {
    if (text == sql) return statement;
  }
  if (!connection_) {
    failure_ = {"08003", "not connected"};
    return nullptr;
  }
  SQLHSTMT statement = SQL_NULL_HSTMT;
  if (!Succeeded(Dm().SQLAllocHandle(SQL_HANDLE_STMT, connection_, &statement))) {
    failure_ = Diagnostic(SQL_HANDLE_DBC, connection_, "no ODBC statement handle");
    return nullptr;
  }
  Dm().SQLSetStmtAttr(statement, SQL_ATTR_QUERY_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(query_timeout_)), 0);
  std::string text = sql;
  if (!Succeeded(Dm().SQLPrepare(statement, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS))) {
    failure_ = Diagnostic(SQL_HANDLE_STMT, statement, "statement not prepared");
    Dm().SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return nullptr;
  }
  statements_.emplace_back(sql, statement);
  return statement;
}

bool Session::Run(void* statement, std::initializer_list<Param> params, bool strict) {
  // The values and their lengths stay where the driver was told they are until it has run.
  std::vector<SQLBIGINT> integers(params.size());
  std::vector<SQLLEN> lengths(params.size());
  SQLUSMALLINT number = 0;
  for (const Param& param : params) {
    const size_t i = number++;
    SQLRETURN rc;
    if (param.data) {
      lengths[i] = static_cast<SQLLEN>(param.size);
      rc = Dm().SQLBindParameter(statement, number, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_VARBINARY,
                                 param.size, 0, const_cast<void*>(param.data),
                                 static_cast<SQLLEN>(param.size), &lengths[i]);
    } else {
      integers[i] = param.integer;
      lengths[i] = 0;
      rc = Dm().SQLBindParameter(statement, number, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0,
                                 0, &integers[i], 0, &lengths[i]);
    }
    if (!Succeeded(rc)) {
      failure_ = Diagnostic(SQL_HANDLE_STMT, statement, "parameter not bound");
      return false;
    }
  }
  watchdog_->Arm(statement, query_timeout_);
  const SQLRETURN rc = Dm().SQLExecute(statement);
  if (watchdog_->Disarm()) {
    // Whatever it answered: a commit cut short may have been made here and not on the standby.
    failure_ = {"HYT00",
                "cancelled after the query time-out of " + std::to_string(query_timeout_) + " s"};
    Dm().SQLFreeStmt(statement, SQL_CLOSE);
    return false;
  }
  // An UPDATE that matched no row answers "no data"; the caller counts the rows.
  if (rc == SQL_SUCCESS || rc == SQL_NO_DATA) return true;
  failure_ = Diagnostic(SQL_HANDLE_STMT, statement, "statement failed");
  if (rc == SQL_SUCCESS_WITH_INFO && !strict) return true;
  Dm().SQLFreeStmt(statement, SQL_CLOSE);
  return false;
}

bool Session::Execute(const char* sql, std::initializer_list<Param> params, int64_t* rows,
                      bool strict) {
  void* statement = Prepared(sql);
  if (!statement || !Run(statement, params, strict)) return false;
  SQLLEN count = 0;
  if (!Succeeded(Dm().SQLRowCount(statement, &count))) {
    failure_ = Diagnostic(SQL_HANDLE_STMT, statement, "no row count");
    return false;
  }
  *rows = count < 0 ? 0 : count;
  Dm().SQLFreeStmt(statement, SQL_CLOSE);
  return true;
}

bool Session::QueryBytes(const char* sql, std::initializer_list<Param> params, void* out,
                         size_t size) {
  void* statement = Prepared(sql);
  if (!statement || !Run(statement, params, false)) return false;
  bool ok = false;
  const SQLRETURN fetched = Dm().SQLFetch(statement);
  if (fetched == SQL_NO_DATA) {
    failure_ = {"", "no such rows"};
  } else if (!Succeeded(fetched)) {
    failure_ = Diagnostic(SQL_HANDLE_STMT, statement, "fetch failed");
  } else {
    SQLLEN length = 0;
    const SQLRETURN rc =
        Dm().SQLGetData(statement, 1, SQL_C_BINARY, out, static_cast<SQLLEN>(size), &length);
    if (rc != SQL_SUCCESS) {
      failure_ = Diagnostic(SQL_HANDLE_STMT, statement, "value not read");
    } else if (length != static_cast<SQLLEN>(size)) {
      failure_ = {"", "value of another length"};
    } else {
      ok = true;
    }
  }
  Dm().SQLFreeStmt(statement, SQL_CLOSE);
  return ok;
}

bool Session::QueryInteger(const char* sql, std::initializer_list<Param> params, int64_t* out) {
  void* statement = Prepared(sql);
  if (!statement || !Run(statement, params, false)) return false;
  bool ok = false;
  SQLBIGINT value = 0;
  SQLLEN length = 0;
  const SQLRETURN fetched = Dm().SQLFetch(statement);
  if (fetched == SQL_NO_DATA) {
    failure_ = {"", "no row"};
  } else if (!Succeeded(fetched) ||
             !Succeeded(Dm().SQLGetData(statement, 1, SQL_C_SBIGINT, &value, 0, &length))) {
    failure_ = Diagnostic(SQL_HANDLE_STMT, statement, "value not read");
  } else if (length == SQL_NULL_DATA) {
    failure_ = {"", "no value"};
  } else {
    *out = value;
    ok = true;
  }
  Dm().SQLFreeStmt(statement, SQL_CLOSE);
  return ok;
}

bool Session::SetAutocommit(bool on) {
  if (!connection_) return false;
  const SQLRETURN rc = Dm().SQLSetConnectAttr(connection_, SQL_ATTR_AUTOCOMMIT,
                                              reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(
                                                  on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF)),
                                              0);
  if (Succeeded(rc)) return true;
  failure_ = Diagnostic(SQL_HANDLE_DBC, connection_, "autocommit not changed");
  return false;
}

bool Session::EndTransaction(bool commit) {
  int64_t rows = 0;
  return Execute(commit ? "COMMIT" : "ROLLBACK", {}, &rows);
}

}  // namespace qk::odbc
