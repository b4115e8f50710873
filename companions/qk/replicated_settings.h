#pragma once
// A store type kept in a table of a replicated database, from QK.ini beside the library:
//   [Type4]
//   Connection=Driver={PostgreSQL Unicode};Database=orl;UID=orl;pqopt={host=db1,db2 ...}
//   Table=blocks        ; [schema.]name: letters, digits and _ only
//   Size=1048576        ; bytes, 1 to 4294967295; the table holds ceil(Size / 4096) rows
//   Create=yes          ; make the table and its missing rows (zeros) when opened
//   QueryTimeout=10     ; seconds a statement may take (1 to 600)
// A type with a Connection key is of this kind. The connection string must set the network
// time-outs (connect_timeout, tcp_user_timeout, keepalives_idle), or a vanished database
// machine holds a call for minutes; connect_timeout is the time-out of a connection (the
// driver refuses a login time-out of its own beside it).
#include <cstdint>
#include <string>

#include "companions/qk/settings.h"

namespace qk {

struct ReplicatedSettings {
  std::string connection;
  std::string table;  // as written; checked as an identifier
  uint64_t size = 0;
  bool create = false;
  uint32_t query_timeout = 10;

  bool operator==(const ReplicatedSettings&) const = default;
};

// kOk; kUnknownType for a type without a Connection (or without a QK.ini); kInternal for a
// value that makes no sense (a table name that is not an identifier, a connection string
// without its time-outs, a size or time-out out of range), its key and why in *fault when
// given.
int32_t ReadReplicatedSettings(const std::string& library_folder, uint32_t type,
                               ReplicatedSettings* out, SettingsFault* fault = nullptr);

// The table name quoted for SQL ("schema"."name"), or empty when it is not [schema.]name of
// letters, digits and _ (not starting with a digit), each part at most 63 characters.
std::string QuotedTableName(const std::string& table);

}  // namespace qk
