#pragma once
// The version resource of a Windows image (.exe, .dll), read from the file's bytes: portable,
// so that either build of the tool shows which build each file of a Windows folder is.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace admin {

struct VersionResource {
  std::string file_version;                    // of the fixed part, "1.0.0.0"
  std::string product_version;                 // the same
  std::map<std::string, std::string> strings;  // the first string table: "FileDescription"...
};

// None, with why, for bytes that are not an image with a version resource; never reads
// outside the bytes given.
std::optional<VersionResource> ReadVersionResource(std::string_view image, std::string* why);

}  // namespace admin
