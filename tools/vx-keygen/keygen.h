#pragma once
// The key tool's commands: key pairs, matching settings files for a server and its client,
// and a check of a settings file. Kept apart from main() so tests drive them directly.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "companions/vx/settings.h"

namespace vx::keygen {

// Creates a new private key file (readable by its owner only; an existing file is never
// replaced) and gives its public key text.
bool CreateKeyFile(const std::string& path, std::string* public_text, std::string* error);

struct TypeSpec {
  int32_t first = 0;
  int32_t last = 0;
  Scheme scheme = Scheme::kBox;
};
// "5000-5999,0-255:signed": ranges or single numbers, each with an optional :box or :signed.
bool ParseTypeSpecs(std::string_view text, std::vector<TypeSpec>* specs, std::string* error);

struct PairPlan {
  std::string server_key, client_key;            // created when missing
  std::string server_settings, client_settings;  // written, replacing what was there
  std::vector<TypeSpec> types;
  uint32_t window_s = 120;
};
// Writes two settings files that configure the same types, each naming its own key file and
// quoting the other side's public key.
bool WriteSettingsPair(const PairPlan& plan, std::string* error);

// The command line without the program name; returns the process exit code.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vx::keygen
