#include "platform/win32/owner_only.h"

#include <algorithm>

namespace platform::win32 {
namespace {

Sid CopyOf(PSID sid) {
  Sid copy(::GetLengthSid(sid));
  return ::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid) ? copy : Sid{};
}

}  // namespace

Sid ProcessUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  // The first query has no buffer and fails, but stores the size needed; if size stays 0, the
  // second query is skipped.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> info(size);
  const bool ok = size != 0 && ::GetTokenInformation(token, TokenUser, info.data(), size, &size);
  ::CloseHandle(token);
  // The SID lies inside info, so it is copied out before that buffer goes.
  return ok ? CopyOf(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid) : Sid{};
}

namespace {

Sid WellKnownSid(WELL_KNOWN_SID_TYPE type) {
  DWORD size = SECURITY_MAX_SID_SIZE;
  Sid sid(size);
  if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
  // Cut to the real length because the duplicate check compares whole vectors; a padded SID would
  // not match the same one taken from the token.
  sid.resize(size);
  return sid;
}

}  // namespace

std::vector<Sid> OwnerOnlyAccounts() {
  std::vector<Sid> accounts;
  accounts.push_back(ProcessUserSid());
  for (const WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    Sid sid = WellKnownSid(type);
    if (std::find(accounts.begin(), accounts.end(), sid) == accounts.end()) {
      accounts.push_back(std::move(sid));
    }
  }
  for (const Sid& sid : accounts) {
    if (sid.empty()) return {};
  }
  return accounts;
}

OwnerOnlySecurity::OwnerOnlySecurity() {
  const std::vector<Sid> accounts = OwnerOnlyAccounts();
  if (accounts.empty()) return;
  DWORD size = sizeof(ACL);
  for (const Sid& sid : accounts) {
    // The entry's last DWORD already stands for the first 4 bytes of the SID, so it is taken off:
    // a 28-byte SID needs 12 - 4 + 28 = 36 bytes.
    size += static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sid.size());
  }
  acl_.resize(size);
  auto* acl = reinterpret_cast<PACL>(acl_.data());
  bool ok = ::InitializeAcl(acl, size, ACL_REVISION);
  for (const Sid& sid : accounts) {
    ok = ok && ::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS,
                                     const_cast<uint8_t*>(sid.data()));
  }
  // Protected: the folder's inheritable entries do not reach what is made in it.
  ok = ok && ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
       ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
       ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  attributes_ = {sizeof attributes_, &descriptor_, FALSE};
  ready_ = ok;
}

}  // namespace platform::win32
