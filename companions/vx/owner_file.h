#pragma once
// Files for private keys: created new and readable by their owner only. And settings files
// rewritten with the access that the administrator gave the file they replace.
#include <string>

namespace vx {

// Creates `path` (never replacing an existing file) with the content, accessible to its owner
// only: mode 0600 on POSIX; on Windows the owner-only list of platform/win32/owner_only.h (the
// current user, the local system account the service runs under, the Administrators group).
bool WriteOwnerOnlyFile(const std::string& path, const std::string& content, std::string* error);

// Replaces `path` (or creates it) with the content, owner-only as above, atomically and
// durably: a new file beside it, flushed to the medium, renamed over the old one. A crash
// leaves the old content or the new, never a mix.
bool ReplaceOwnerOnlyFile(const std::string& path, const std::string& content, std::string* error);

// As ReplaceOwnerOnlyFile, but the new file gets the access of the file it replaces: its
// owner, group and mode on POSIX; its owner and access list on Windows. Owner-only when there
// was no file. Fails, leaving the old file as it was, when that access cannot be given (a user
// who may not give a file to the old one's owner).
bool ReplaceFileKeepingAccess(const std::string& path, const std::string& content,
                              std::string* error);

// The file's access as one line, to compare before and after a change and to show it: "owner
// UID group GID mode 0NNN" on POSIX, the owner and access list in the system's descriptor
// text on Windows. Empty when the file cannot be looked at.
std::string AccessOf(const std::string& path);

// True when the file grants no one but those above any access (on Windows, entries for some of
// those accounts only, as a list written when the rule left the group out still is).
bool IsOwnerOnly(const std::string& path);

// True when accounts other than the file's owner and group may read it: mode bits for others
// on POSIX; on Windows, entries for accounts besides those above (IsOwnerOnly false). False
// when the file cannot be looked at.
bool OthersMayRead(const std::string& path);

// Whether the account that owns `owned` (the one the service writes its records as) may read
// `path`, by the file's owner, group and mode. True when that cannot be told (Windows, where
// the service runs as the local system account). *owner: the account's name.
bool OwnerOfMayRead(const std::string& owned, const std::string& path, std::string* owner);

}  // namespace vx
