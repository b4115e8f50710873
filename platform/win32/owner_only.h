#pragma once
// The access list of every private file and folder made on Windows, by the service, its
// libraries and the key tool alike: full access for the process's own account, the local
// system account and the Administrators group, nobody else, and nothing taken over from the
// folder it is made in. The service (the local system account) must read what the key tool
// writes, and any administrator must reach what either makes: the logs, the store, and the keys
// and settings another administrator rotates (an administrator could take ownership anyway, so
// leaving the group out would protect nothing). POSIX gets the same from mode 0600 or 0700.
#include <cstdint>
#include <vector>

#include "platform/win32/windows_api.h"

namespace platform::win32 {

using Sid = std::vector<uint8_t>;

// The account the process runs as; empty when it cannot be named.
Sid ProcessUserSid();

// The accounts the list grants, each once (a service running as the local system account is
// both its own account and that one); empty when one of them cannot be named.
std::vector<Sid> OwnerOnlyAccounts();

// Security attributes to hand CreateFile or CreateDirectory: they apply only to what the call
// creates, an existing file keeps its access list.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity();
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  // Null, with the last error set, when the list could not be built: the caller then creates
  // nothing rather than a file open to whoever the folder lets in.
  SECURITY_ATTRIBUTES* Attributes() { return ready_ ? &attributes_ : nullptr; }

 private:
  std::vector<uint8_t> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ready_ = false;
};

}  // namespace platform::win32
