#include "companions/vx/owner_file.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace vx {
namespace {

using Sid = std::vector<uint8_t>;

Sid CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> info(size);
  const bool ok = size != 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size);
  CloseHandle(token);
  if (!ok) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  Sid copy(GetLengthSid(sid));
  return CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid) ? copy : Sid{};
}

Sid LocalSystemSid() {
  DWORD size = SECURITY_MAX_SID_SIZE;
  Sid sid(size);
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, sid.data(), &size)) return {};
  sid.resize(size);
  return sid;
}

// An access list that grants full access to the given accounts and to nobody else.
std::vector<uint8_t> GrantOnly(const std::vector<Sid>& sids) {
  DWORD size = sizeof(ACL);
  for (const Sid& sid : sids) size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sid.size();
  std::vector<uint8_t> acl(size);
  bool ok = InitializeAcl(reinterpret_cast<PACL>(acl.data()), size, ACL_REVISION);
  for (const Sid& sid : sids) {
    ok = ok && !sid.empty() &&
         AddAccessAllowedAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, FILE_ALL_ACCESS,
                             const_cast<uint8_t*>(sid.data()));
  }
  return ok ? acl : std::vector<uint8_t>{};
}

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
  std::vector<uint8_t> acl = GrantOnly({CurrentUserSid(), LocalSystemSid()});
  SECURITY_DESCRIPTOR sd;
  if (acl.empty() || !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE) ||
      !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    *error = Failure("cannot build an owner-only access list for", path);
    return false;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  HANDLE file =
      CreateFileA(path.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    const Sid user = CurrentUserSid();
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
  const Sid user = CurrentUserSid(), system = LocalSystemSid();
  bool only = dacl != nullptr;  // a missing list grants everyone everything
  for (DWORD i = 0; only && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    only = GetAce(dacl, i, &ace);
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (!only || header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    only = header->AceType == ACCESS_ALLOWED_ACE_TYPE &&
           ((!user.empty() && EqualSid(sid, const_cast<uint8_t*>(user.data()))) ||
            (!system.empty() && EqualSid(sid, const_cast<uint8_t*>(system.data()))));
  }
  LocalFree(sd);
  return only;
}

bool OwnerOfMayRead(const std::string&, const std::string&, std::string* owner) {
  *owner = "the local system account";
  return true;  // which may read every file
}

}  // namespace vx
