#pragma once
// Changing a client's key while the service runs: rotate adds the new key beside the old in
// the service's settings and writes the client's new settings; retire removes the old key
// once every client has moved. And what check says about the peer keys.
#include <ostream>
#include <string>
#include <vector>

#include "companions/vx/settings.h"
#include "tools/vx-keygen/in_force.h"

namespace vx::keygen {

// rotate SERVER_SETTINGS NEW_CLIENT_KEY NEW_CLIENT_SETTINGS [OLD_KEY]; then waits until the
// running library uses the new settings, or exits with kNotInForce.
int CommandRotate(const std::vector<std::string>& args, const WaitOptions& options,
                  std::ostream& out, std::ostream& err);
// retire SERVER_SETTINGS OLD_KEY; the same wait: 0 only once the old key is refused.
int CommandRetire(const std::vector<std::string>& args, const WaitOptions& options,
                  std::ostream& out, std::ostream& err);

// One line per rule: the key ids of its peers.
void CheckPeers(const std::vector<TypeRule>& rules, std::ostream& out);

}  // namespace vx::keygen
