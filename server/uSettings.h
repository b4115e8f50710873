#pragma once
// The server's settings, read from ORL.ini beside the executable at every server start.
#include <cstdint>
#include <optional>
#include <string>

extern std::string LocalIP;
extern uint16_t LocalPort;
extern uint16_t CheckConnectionsPeriodMs;
extern uint16_t KeepInactiveConnectionMs;
extern uint8_t StoreType;
// Bounds of the requests waiting for the worker, all clients together: at either one the
// transport reads no further message until the worker has taken one.
extern uint32_t MaxQueuedRequests;
extern uint32_t MaxQueuedKB;

// Raises Exception "File \"<path>\" not found." when ORL.ini is missing; an absent or invalid
// key leaves its variable as it was.
void ReadSettings();
// The same from a given file.
void ReadSettingsFrom(const std::string& path);

// The integer forms the settings accept: decimal with an optional sign, or hexadecimal
// after "0x"/"0X" or "$", fitting 32 bits; anything else gives no value.
std::optional<int32_t> ParseSettingInteger(const std::string& text);

// Folder of the running executable plus "ORL.ini".
std::string SettingsFilePath();
