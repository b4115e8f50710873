#pragma once
// The server's settings, read from ORL.ini beside the executable at every server start.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/uBlockRights.h"

extern std::string LocalIP;
extern uint16_t LocalPort;
extern uint16_t CheckConnectionsPeriodMs;
extern uint16_t KeepInactiveConnectionMs;
extern uint8_t StoreType;
// Bounds of the requests waiting for the worker, all clients together: at either one the
// transport reads no further message until the worker has taken one.
extern uint32_t MaxQueuedRequests;
extern uint32_t MaxQueuedKB;
// Refusal lines of each kind written per 10 s from all client addresses together, and as many
// summaries again ([Log] RefusalLines).
extern uint32_t RefusalLines;
// Minutes between the statistics lines, which also come at stop; 0: none ([Log]
// StatisticsPeriodMin).
extern uint32_t StatisticsPeriodMin;
inline constexpr uint32_t kDefaultStatisticsPeriodMin = 15;
// [Rights] and [Audit] are read whole at every read: what is absent there is not kept from an
// earlier read. Without them every class has every right and nothing is audited.
extern TBlockRights BlockRights;
extern bool AuditWrites;
extern bool AuditReads;

// Raises Exception "File \"<path>\" not found." when ORL.ini is missing; an absent or invalid
// key leaves its variable as it was. [Rights] or [Audit] values that make no sense raise
// Exception naming the key.
void ReadSettings();
// The same from a given file.
void ReadSettingsFrom(const std::string& path);

// The integer forms the settings accept: decimal with an optional sign, or hexadecimal
// after "0x"/"0X" or "$", fitting 32 bits; anything else gives no value.
std::optional<int32_t> ParseSettingInteger(const std::string& text);

// One number of ORL.ini as ReadSettingsFrom takes it: into its variable, cut to the variable's
// width. The settings check reads the same list.
struct TIntegerSetting {
  const char* Section;
  const char* Key;
  std::variant<uint8_t*, uint16_t*, uint32_t*> Variable;
  uint32_t Minimum;  // the documented range's low end: below it the setting makes no sense

  unsigned Bits() const;
  uint32_t Current() const;
};
const std::vector<TIntegerSetting>& IntegerSettings();

// Folder of the running executable plus "ORL.ini".
std::string SettingsFilePath();
