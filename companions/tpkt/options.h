#pragma once
// The options text of StartTPKTServer: "<listen address>[,NOTPKT=YES|NO][,LAYER=<name>]".
#include <string>
#include <system_error>

namespace tpkt {

struct Options {
  std::string address;  // empty: every local address
  bool raw = false;     // NOTPKT=YES: each chunk received is one message, sent data unframed
};

// Unknown items and malformed values give invalid_argument; a layer, since none is defined
// yet, gives no_protocol_option.
std::error_code ParseOptions(const std::string& text, Options* options);

}  // namespace tpkt
