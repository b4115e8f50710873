#pragma once
// Reads back the access list of a file or folder on Windows, for the tests of what the
// service and its libraries create (platform/win32/owner_only.h).
#include "platform/win32/owner_only.h"

#include <aclapi.h>

#include <algorithm>
#include <string>
#include <vector>

namespace platform::testing {

// Wine keeps no access list of its own for a file: it turns the list given at creation into
// the file's Unix mode, and a read gives back one made from the mode (the local system
// account, the owner, Everyone when others may read), without the protected flag and without
// the Administrators entry.
inline bool UnderWine() {
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

// Empty when the descriptor's list is the owner-only one: protected from inheritance, one
// entry granting full access to each account of OwnerOnlyAccounts(), none inherited, nothing
// else; otherwise what differs. Not exact: only that no one else has an entry (what Wine shows).
inline std::string DescriptorMismatch(PSECURITY_DESCRIPTOR descriptor, bool exact) {
  std::string mismatch;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (exact && (!::GetSecurityDescriptorControl(descriptor, &control, &revision) ||
                !(control & SE_DACL_PROTECTED))) {
    mismatch += "not protected from inheritance; ";
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present) {
    dacl = nullptr;
  }
  std::vector<win32::Sid> missing = win32::OwnerOnlyAccounts();
  if (missing.empty()) mismatch += "the accounts cannot be named; ";
  if (!dacl) mismatch += "no access list: everyone has full access; ";
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    const std::string entry = "entry " + std::to_string(i);
    if (!::GetAce(dacl, i, &ace)) {
      mismatch += entry + " unreadable; ";
      continue;
    }
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      mismatch += entry + " of type " + std::to_string(header->AceType) + "; ";
      continue;
    }
    if (header->AceFlags & INHERITED_ACE) mismatch += entry + " inherited; ";
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Mask != FILE_ALL_ACCESS) {
      mismatch += entry + " grants " + std::to_string(allowed->Mask) + "; ";
    }
    auto* sid = const_cast<DWORD*>(&allowed->SidStart);
    auto found = std::find_if(missing.begin(), missing.end(), [sid](win32::Sid& account) {
      return ::EqualSid(sid, account.data());
    });
    if (found == missing.end()) {
      mismatch += entry + " for another account, or twice; ";
    } else {
      missing.erase(found);
    }
  }
  if (exact && !missing.empty()) {
    mismatch += std::to_string(missing.size()) + " account(s) without an entry; ";
  }
  return mismatch;
}

// The same for the list `path` has in the file system: exact but under Wine.
inline std::string OwnerOnlyMismatch(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read =
      ::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &descriptor);
  if (read != ERROR_SUCCESS) {
    return "cannot read the access list (error " + std::to_string(read) + ")";
  }
  std::string mismatch = DescriptorMismatch(descriptor, !UnderWine());
  ::LocalFree(descriptor);
  return mismatch;
}

}  // namespace platform::testing
