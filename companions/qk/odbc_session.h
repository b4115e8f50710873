#pragma once
// One connection to a database through ODBC, the same calls on both builds: statements with
// bound parameters only (never text made from data), prepared once per connection, each
// under a time-out, and the database's own message of the last failure.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qk::odbc {

// A bound parameter: a 64-bit integer, or bytes that stay the caller's during the call.
struct Param {
  static Param Integer(int64_t value) { return {value, nullptr, 0}; }
  static Param Bytes(const void* data, size_t size) { return {0, data, size}; }
  int64_t integer;
  const void* data;  // null for an integer
  size_t size;
};

struct Failure {
  std::string state;    // SQLSTATE, five characters; empty when none came
  std::string message;  // the driver's or the database's text
};

class Watchdog;

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // In autocommit; query_timeout bounds each statement (seconds): the driver's own time-out,
  // and a cancel sent from another thread when that has not ended it (a commit waiting for a
  // standby that stopped confirming is beyond the database's statement time-out). The
  // connection's own time-out is the connection string's (the driver refuses a second one).
  bool Connect(const std::string& connection, uint32_t query_timeout);
  // An open transaction is rolled back by the database.
  void Disconnect();
  bool Connected() const { return connection_ != nullptr; }

  // A statement that returns no rows; *rows is how many it changed (0 when none matched).
  // When strict, a warning or notice fails it: the database answers with a warning a commit
  // that it could not confirm (a wait for the standby that was cut short).
  bool Execute(const char* sql, std::initializer_list<Param> params, int64_t* rows,
               bool strict = true);
  // A query of one row of one column: bytes of exactly `size`, or an integer.
  bool QueryBytes(const char* sql, std::initializer_list<Param> params, void* out, size_t size);
  bool QueryInteger(const char* sql, std::initializer_list<Param> params, int64_t* out);

  bool SetAutocommit(bool on);
  // A warning fails a commit too. The commit is a statement, so that the time-out reaches it.
  bool EndTransaction(bool commit);

  const Failure& LastFailure() const { return failure_; }

 private:
  // The statement for sql, prepared on first use; null with failure_ set.
  void* Prepared(const char* sql);
  // Binds the parameters and runs the statement; a warning counts when strict.
  bool Run(void* statement, std::initializer_list<Param> params, bool strict);

  void* environment_ = nullptr;
  void* connection_ = nullptr;
  uint32_t query_timeout_ = 0;
  std::unique_ptr<Watchdog> watchdog_;
  // By their text: a caller's buffer may hold another statement later.
  std::vector<std::pair<std::string, void*>> statements_;
  Failure failure_;
};

}  // namespace qk::odbc
