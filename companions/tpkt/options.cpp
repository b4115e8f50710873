/*
 * Reads the option text: the part before the first comma is the address, and ParseItem() handles
 * each KEY=VALUE item after it. The address is stored as text, unchecked. Parsing ends at the
 * first error, and what earlier items have set stays set.
 */
#include "companions/tpkt/options.h"

#include <asio/error.hpp>

#include "companions/tpkt/text.h"

namespace tpkt {

namespace {

std::error_code ParseItem(const std::string& item, Options* options) {
  size_t equals = item.find('=');
  if (equals == std::string::npos) return asio::error::invalid_argument;
  std::string key = Trim(item.substr(0, equals));
  std::string value = Trim(item.substr(equals + 1));
  if (EqualsNoCase(key, "NOTPKT")) {
    if (EqualsNoCase(value, "YES")) {
      options->raw = true;
    } else if (EqualsNoCase(value, "NO")) {
      options->raw = false;
    } else {
      return asio::error::invalid_argument;
    }
    return {};
  }
  if (EqualsNoCase(key, "LAYER")) {
    // An empty value changes nothing; LAYER=SSL gets a different code from an unknown key.
    return value.empty() ? std::error_code{} : std::error_code{asio::error::no_protocol_option};
  }
  return asio::error::invalid_argument;
}

}  // namespace

std::error_code ParseOptions(const std::string& text, Options* options) {
  std::vector<std::string> items = Split(text, ',');
  options->address = Trim(items.front());
  for (size_t i = 1; i < items.size(); ++i) {
    if (std::error_code error = ParseItem(items[i], options)) return error;
  }
  return {};
}

}  // namespace tpkt
