#include "companions/vx/owner_file.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/owner_only.h"

namespace vx {
namespace {

using platform::win32::Sid;

// Reads the thread's last error, so call it before any clean-up that could overwrite the code.
std::string Failure(const char* what, const std::string& path) {
  return std::string(what) + " \"" + path + "\" (system error " + std::to_string(GetLastError()) +
         ")";
}

bool WriteAllTo(HANDLE file, const std::string& content) {
  for (size_t done = 0; done < content.size();) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(content.size() - done);
    if (!WriteFile(file, content.data() + done, chunk, &written, nullptr) || written == 0) {
      return false;
    }
    done += written;
  }
  return FlushFileBuffers(file);
}

}  // namespace

bool WriteOwnerOnlyFile(const std::string& path, const std::string& content, std::string* error) {
  // The one owner-only rule of every private file (platform/win32/owner_only.h).
  platform::win32::OwnerOnlySecurity security;
  if (!security.Attributes()) {
    *error = Failure("cannot build an owner-only access list for", path);
    return false;
  }
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, security.Attributes(), CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = Failure("cannot create", path);
    return false;
  }
  const bool written = WriteAllTo(file, content);
  if (!written) *error = Failure("cannot write", path);
  CloseHandle(file);
  if (!written) DeleteFileA(path.c_str());
  return written;
}

// Until the rename, path keeps its old content, so a failed write leaves it intact.
bool ReplaceOwnerOnlyFile(const std::string& path, const std::string& content, std::string* error) {
  const std::string fresh = path + ".new";
  DeleteFileA(fresh.c_str());                                    // left by a crash
  if (!WriteOwnerOnlyFile(fresh, content, error)) return false;  // flushed before it returns
  if (!MoveFileExA(fresh.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    *error = Failure("cannot replace", path);
    DeleteFileA(fresh.c_str());
    return false;
  }
  return true;
}

bool ReplaceFileKeepingAccess(const std::string& path, const std::string& content,
                              std::string* error) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR old = nullptr;
  const DWORD got = GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                          &owner, nullptr, &dacl, nullptr, &old);
  if (got == ERROR_FILE_NOT_FOUND) return ReplaceOwnerOnlyFile(path, content, error);
  if (got != ERROR_SUCCESS) {
    SetLastError(got);
    *error = Failure("cannot read the access list of", path);
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(old, &control, &revision);
  // A list with no entry from the folder inherits nothing either, whatever the flag says
  // (Wine gives every list back unprotected).
  bool inherits = dacl && !(control & SE_DACL_PROTECTED);
  bool inherited_entry = false;
  for (DWORD i = 0; inherits && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (GetAce(dacl, i, &ace)) {
      inherited_entry =
          inherited_entry || (static_cast<ACE_HEADER*>(ace)->AceFlags & INHERITED_ACE);
    }
  }
  inherits = inherits && inherited_entry;
  const std::string fresh = path + ".new";
  DeleteFileA(fresh.c_str());  // left by a crash
  // Owner-only until it has the old file's list: never more open than either.
  bool ok = WriteOwnerOnlyFile(fresh, content, error);
  // Already so (an owner-only file replaced): nothing to give, and Wine, which keeps a list
  // as a Unix mode, would open a list set afterwards to the local system account's group.
  if (ok && AccessOf(fresh) != AccessOf(path)) {
    // The list as it was, inheriting from the folder only when the old one did.
    const SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION |
        (inherits ? UNPROTECTED_DACL_SECURITY_INFORMATION : PROTECTED_DACL_SECURITY_INFORMATION);
    DWORD set = SetNamedSecurityInfoA(const_cast<char*>(fresh.c_str()), SE_FILE_OBJECT, what,
                                      nullptr, nullptr, dacl, nullptr);
    const Sid user = platform::win32::ProcessUserSid();
    if (set == ERROR_SUCCESS && owner &&
        (user.empty() || !EqualSid(owner, const_cast<uint8_t*>(user.data())))) {
      set = SetNamedSecurityInfoA(const_cast<char*>(fresh.c_str()), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr, nullptr);
    }
    if (set != ERROR_SUCCESS) {
      SetLastError(set);
      *error = Failure("cannot give the owner and access list of the file it replaces to", fresh);
      DeleteFileA(fresh.c_str());
      ok = false;
    }
  }
  LocalFree(old);
  if (!ok) return false;
  if (!MoveFileExA(fresh.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    *error = Failure("cannot replace", path);
    DeleteFileA(fresh.c_str());
    return false;
  }
  return true;
}

std::string AccessOf(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return "";
  }
  char* text = nullptr;
  std::string access;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorA(
          sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
          nullptr)) {
    access = text;
    LocalFree(text);
  }
  LocalFree(sd);
  return access;
}

bool IsOwnerOnly(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  const std::vector<Sid> accounts = platform::win32::OwnerOnlyAccounts();
  bool only = dacl != nullptr && !accounts.empty();  // a missing list grants everyone everything
  for (DWORD i = 0; only && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    only = GetAce(dacl, i, &ace);
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (!only || header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    // Any of the rule's accounts, so that a list written before the rule granted the
    // Administrators group (the user and the local system account) still counts.
    only = header->AceType == ACCESS_ALLOWED_ACE_TYPE &&
           std::any_of(accounts.begin(), accounts.end(), [sid](const Sid& account) {
             return EqualSid(sid, const_cast<uint8_t*>(account.data()));
           });
  }
  LocalFree(sd);
  return only;
}

bool OthersMayRead(const std::string& path) {
  return platform::FileExists(path) && !IsOwnerOnly(path);
}

bool OwnerOfMayRead(const std::string&, const std::string&, std::string* owner) {
  *owner = "the local system account";
  return true;  // which may read every file
}

}  // namespace vx
