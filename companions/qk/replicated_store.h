#pragma once
// A store kept in a table of a replicated database (PostgreSQL through ODBC), one row of
// 4096 bytes per block. A write changes its bytes in the server (overlay), never as a read,
// change and write back from here, so two writers of one block keep each other's bytes. A
// batch of deferred writes is one transaction, made durable by Commit; a lone write is a
// statement of its own. A call after a lost connection connects again, and the connection
// string's host list with target_session_attrs=read-write finds the primary of the moment.
#include <cstdint>
#include <string>

#include "companions/qk/block_store.h"
#include "companions/qk/odbc_session.h"
#include "companions/qk/replicated_settings.h"

namespace qk {

class ReplicatedStore : public BlockStore {
 public:
  static constexpr uint32_t kBlockSize = 4096;

  // kOk; kAbsent when the database cannot be reached or the table or its rows are missing
  // (and may not be made); kInternal for a table name that is not an identifier.
  int32_t Open(const ReplicatedSettings& settings);

  // Opened again with the settings it has: a batch's undetermined writes went with their
  // connection, so every call works again, and the next one connects (to the primary of the
  // moment) whether or not the database answers now. For an open store only.
  void Restart();

  int32_t Read(void* buffer, uint32_t offset, uint32_t length) override;
  int32_t Write(const void* buffer, uint32_t offset, uint32_t length) override;
  int32_t WriteDeferred(const void* buffer, uint32_t offset, uint32_t length) override;
  int32_t Commit() override;

  // The library keeps no log: its caller takes the failures from here for a log of its own,
  // at the rate it chooses. How many calls failed since the last take, and the database's
  // message of the last ("SQLSTATE 08S01: ..."); taking them starts the count again.
  struct Failures {
    uint32_t count = 0;
    std::string last;
  };
  Failures TakeFailures();

 private:
  int32_t Check(uint32_t offset, uint32_t length, int32_t failure_code) const;
  // Connected, or connected again; false with the failure recorded.
  bool Connection();
  // Records the session's failure and drops the connection (a transaction with it): answers
  // code. Inside a batch the store stays failed, as a failed commit leaves it.
  int32_t Fail(int32_t code, const std::string& message = "");
  int32_t Change(const void* buffer, uint32_t offset, uint32_t length);
  int32_t Prepare(const ReplicatedSettings& settings);

  std::string connection_;
  uint32_t query_timeout_ = 0;
  uint64_t size_ = 0;
  int64_t blocks_ = 0;
  std::string read_sql_;
  std::string write_sql_;
  std::string read_block_sql_;
  std::string write_block_sql_;
  odbc::Session session_;
  bool open_ = false;
  bool in_batch_ = false;
  bool batch_written_ = false;  // a deferred write of the batch was taken
  // A batch that failed before its commit answered leaves its writes undetermined: every call
  // fails until the store is opened again.
  bool failed_ = false;
  Failures failures_;
};

}  // namespace qk
