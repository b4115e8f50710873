#pragma once
// Files for private keys: created new and readable by their owner only.
#include <string>

namespace vx {

// Creates `path` (never replacing an existing file) with the content, accessible to its owner
// only: mode 0600 on POSIX; on Windows a protected access list that grants the current user
// and the local system account (which the service runs under) and nobody else.
bool WriteOwnerOnlyFile(const std::string& path, const std::string& content, std::string* error);

// Replaces `path` (or creates it) with the content, owner-only as above, atomically and
// durably: a new file beside it, flushed to the medium, renamed over the old one. A crash
// leaves the old content or the new, never a mix.
bool ReplaceOwnerOnlyFile(const std::string& path, const std::string& content, std::string* error);

// True when the file grants no one but those above any access.
bool IsOwnerOnly(const std::string& path);

}  // namespace vx
