#include "companions/qk/replicated_store.h"

#include "companions/qk/codes.h"

namespace qk {

namespace {

// Sent by the database when it has no such table.
constexpr char kUndefinedTable[] = "42P01";

}  // namespace

int32_t ReplicatedStore::Open(const ReplicatedSettings& settings) {
  // Opening again starts afresh, as the library's initialisation does.
  session_.Disconnect();
  open_ = in_batch_ = batch_written_ = failed_ = false;
  const std::string table = QuotedTableName(settings.table);
  if (table.empty() || settings.size == 0 || settings.size > 0xFFFFFFFFu) return kInternal;
  connection_ = settings.connection;
  query_timeout_ = settings.query_timeout;
  size_ = settings.size;
  blocks_ = static_cast<int64_t>((size_ + kBlockSize - 1) / kBlockSize);
  // The bytes of block b are those from b * 4096 on. A read joins its blocks in order and
  // cuts out its bytes; a row missing in the range fails it (the count), as would a row of
  // another length (the table's check).
  read_sql_ =
      "SELECT substring(string_agg(data, ''::bytea ORDER BY block) FROM ?::integer FOR "
      "?::integer) FROM " +
      table + " WHERE block BETWEEN ? AND ? HAVING count(*) = ?";
  // Each block of the range takes the part of the written bytes that falls in it, at its
  // place in the block.
  write_sql_ =
      "UPDATE " + table +
      " SET data = overlay(data PLACING substring(w.bytes FROM (greatest(w.off, block * "
      "4096::bigint) - w.off + 1)::integer FOR (least(w.off + length(w.bytes), block * "
      "4096::bigint + 4096) - greatest(w.off, block * 4096::bigint))::integer) FROM "
      "(greatest(w.off, block * 4096::bigint) - block * 4096::bigint + 1)::integer) FROM (SELECT "
      "?::bigint AS off, ?::bytea AS bytes) AS w WHERE block BETWEEN ? AND ?";
  // Within one block, the simpler statements of a single row.
  read_block_sql_ =
      "SELECT substring(data FROM ?::integer FOR ?::integer) FROM " + table + " WHERE block = ?";
  write_block_sql_ =
      "UPDATE " + table + " SET data = overlay(data PLACING ? FROM ?::integer) WHERE block = ?";
  if (!Connection()) return kAbsent;
  if (const int32_t code = Prepare(settings)) return code;
  open_ = true;
  return kOk;
}

void ReplicatedStore::Restart() {
  session_.Disconnect();
  in_batch_ = batch_written_ = failed_ = false;
}

// The table and its rows, made when the settings allow it.
int32_t ReplicatedStore::Prepare(const ReplicatedSettings& settings) {
  const std::string table = QuotedTableName(settings.table);
  const std::string count_sql = "SELECT count(*) FROM " + table + " WHERE block BETWEEN 0 AND ?";
  int64_t rows = 0;
  if (!session_.QueryInteger(count_sql.c_str(), {odbc::Param::Integer(blocks_ - 1)}, &rows)) {
    if (!settings.create || session_.LastFailure().state != kUndefinedTable) return Fail(kAbsent);
    const std::string create_sql =
        "CREATE TABLE IF NOT EXISTS " + table +
        " (block integer PRIMARY KEY, data bytea NOT NULL CHECK (length(data) = 4096))";
    // Kept in the row, uncompressed: a block is rewritten in place of a row, not in a side
    // table.
    const std::string plain_sql = "ALTER TABLE " + table + " ALTER COLUMN data SET STORAGE PLAIN";
    int64_t changed = 0;
    // Not strict: the database notes a table that another made meanwhile.
    if (!Connection() || !session_.Execute(create_sql.c_str(), {}, &changed, false) ||
        !session_.Execute(plain_sql.c_str(), {}, &changed, false)) {
      return Fail(kAbsent);
    }
    rows = 0;
  }
  if (rows == blocks_) return kOk;
  if (!settings.create) {
    return Fail(kAbsent, "the table has " + std::to_string(rows) + " of the store's " +
                             std::to_string(blocks_) + " blocks");
  }
  const std::string fill_sql = "INSERT INTO " + table +
                               " (block, data) SELECT g, decode(repeat('00', 4096), 'hex') FROM "
                               "generate_series(0, ?::integer) AS g ON CONFLICT (block) DO NOTHING";
  int64_t added = 0;
  if (!session_.Execute(fill_sql.c_str(), {odbc::Param::Integer(blocks_ - 1)}, &added)) {
    return Fail(kAbsent);
  }
  return kOk;
}

int32_t ReplicatedStore::Check(uint32_t offset, uint32_t length, int32_t failure_code) const {
  if (!open_) return kNotInitialised;
  if (uint64_t{offset} + length > size_) return kOutOfBounds;
  if (failed_) return failure_code;
  return kOk;
}

bool ReplicatedStore::Connection() {
  if (session_.Connected()) return true;
  if (session_.Connect(connection_, query_timeout_)) return true;
  Fail(kAbsent);
  return false;
}

int32_t ReplicatedStore::Fail(int32_t code, const std::string& message) {
  const odbc::Failure& failure = session_.LastFailure();
  failures_.count++;
  if (!message.empty()) {
    failures_.last = message;
  } else {
    failures_.last = failure.state.empty() ? failure.message
                                           : "SQLSTATE " + failure.state + ": " + failure.message;
  }
  session_.Disconnect();
  // A batch's writes taken before are undetermined now; a batch whose first write failed
  // leaves nothing so (its transaction is rolled back with the connection).
  if (in_batch_ && batch_written_) failed_ = true;
  in_batch_ = batch_written_ = false;
  return code;
}

ReplicatedStore::Failures ReplicatedStore::TakeFailures() {
  Failures taken = std::move(failures_);
  failures_ = {};
  return taken;
}

int32_t ReplicatedStore::Read(void* buffer, uint32_t offset, uint32_t length) {
  if (const int32_t code = Check(offset, length, kReadFailed)) return code;
  if (length == 0) return kOk;
  if (!Connection()) return kReadFailed;
  const int64_t first = offset / kBlockSize;
  const int64_t last = (uint64_t{offset} + length - 1) / kBlockSize;
  const int64_t from = offset - first * kBlockSize + 1;
  if (!session_.QueryBytes(
          read_sql_.c_str(),
          {odbc::Param::Integer(from), odbc::Param::Integer(length), odbc::Param::Integer(first),
           odbc::Param::Integer(last), odbc::Param::Integer(last - first + 1)},
          buffer, length)) {
    return Fail(kReadFailed);
  }
  return kOk;
}

// One statement changes every block of the range, so a lone write is atomic as well.
int32_t ReplicatedStore::Change(const void* buffer, uint32_t offset, uint32_t length) {
  const int64_t first = offset / kBlockSize;
  const int64_t last = (uint64_t{offset} + length - 1) / kBlockSize;
  int64_t rows = 0;
  const bool written =
      first == last
          ? session_.Execute(write_block_sql_.c_str(),
                             {odbc::Param::Bytes(buffer, length),
                              odbc::Param::Integer(offset - first * kBlockSize + 1),
                              odbc::Param::Integer(first)},
                             &rows)
          : session_.Execute(write_sql_.c_str(),
                             {odbc::Param::Integer(offset), odbc::Param::Bytes(buffer, length),
                              odbc::Param::Integer(first), odbc::Param::Integer(last)},
                             &rows);
  if (!written) return Fail(kWriteFailed);
  if (rows != last - first + 1)
    return Fail(kWriteFailed, "blocks of the store are missing from the table");
  return kOk;
}

int32_t ReplicatedStore::Write(const void* buffer, uint32_t offset, uint32_t length) {
  if (const int32_t code = Check(offset, length, kWriteFailed)) return code;
  if (length != 0) {
    if (!Connection()) return kWriteFailed;
    if (const int32_t code = Change(buffer, offset, length)) return code;
  }
  // Inside a batch it reaches the medium with the batch.
  return in_batch_ ? Commit() : kOk;
}

int32_t ReplicatedStore::WriteDeferred(const void* buffer, uint32_t offset, uint32_t length) {
  if (const int32_t code = Check(offset, length, kWriteFailed)) return code;
  if (length == 0) return kOk;
  if (!in_batch_) {
    if (!Connection()) return kWriteFailed;
    if (!session_.SetAutocommit(false)) return Fail(kWriteFailed);
    in_batch_ = true;
  }
  if (const int32_t code = Change(buffer, offset, length)) return code;
  batch_written_ = true;
  return kOk;
}

int32_t ReplicatedStore::Commit() {
  if (const int32_t code = Check(0, 0, kWriteFailed)) return code;
  if (!in_batch_) return kOk;
  if (!session_.EndTransaction(true)) return Fail(kWriteFailed);
  in_batch_ = batch_written_ = false;
  // The next lone write commits by itself again; a connection that cannot is dropped.
  if (!session_.SetAutocommit(true)) Fail(kOk);
  return kOk;
}

}  // namespace qk
