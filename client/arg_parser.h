#pragma once
// Command-line options of the client programs: "--name value" pairs and bare flags,
// checked against a table that each program fills in.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace client {

class ArgParser {
 public:
  void Text(const std::string& name, std::string* target);
  void Flag(const std::string& name, bool* target);
  template <typename T>
  void Number(const std::string& name, int64_t low, int64_t high, T* target) {
    AddNumber(name, low, high, [target](int64_t n) { *target = static_cast<T>(n); });
  }

  // Empty text on success, otherwise the first mistake, one line.
  std::string Parse(std::span<const std::string> args);
  bool Seen(const std::string& name) const { return seen_.count(name) != 0; }

 private:
  struct Option {
    std::string name;
    bool takes_value;
    std::function<std::string(const std::string&)> apply;  // gives the mistake, if any
  };
  void AddNumber(const std::string& name, int64_t low, int64_t high,
                 std::function<void(int64_t)> store);
  std::vector<Option> options_;
  std::set<std::string> seen_;
};

// What a tool does once its options are parsed: with --help it prints the usage and ends with
// 0; after a mistake it names the mistake on standard error and ends with 3; otherwise it goes
// on (nothing).
std::optional<int> HelpOrMistake(const std::string& program, bool help, const std::string& mistake,
                                 const char* usage);

}  // namespace client
