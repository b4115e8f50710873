#pragma once
// Changing a client's key while the service runs: rotate adds the new key beside the old in
// the service's settings and writes the client's new settings; retire removes the old key
// once every client has moved. And what check says about the peer keys and the set in force.
#include <ostream>
#include <string>
#include <vector>

#include "companions/vx/settings.h"

namespace vx::keygen {

// rotate SERVER_SETTINGS NEW_CLIENT_KEY NEW_CLIENT_SETTINGS [OLD_KEY]
int CommandRotate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// retire SERVER_SETTINGS OLD_KEY
int CommandRetire(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// One line per rule: the key ids of its peers.
void CheckPeers(const std::vector<TypeRule>& rules, std::ostream& out);
// For VX.ini: what the envelope library's in-force file says, against the file as it is now
// (rules empty: the file is not usable).
void CheckInForce(const std::string& settings, const std::vector<TypeRule>& rules,
                  std::ostream& out);

}  // namespace vx::keygen
