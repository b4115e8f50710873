/*
 * Parses command lines against a table of options, each holding a closure that checks its value
 * and stores it through the caller's pointer. Text, Flag and AddNumber fill the table before Parse
 * walks the arguments once. Parse stops at the first mistake, but targets set before it keep their
 * new values, and the pointers must stay valid until then.
 */
#include "client/arg_parser.h"

#include <algorithm>
#include <charconv>
#include <iostream>

namespace client {

void ArgParser::Text(const std::string& name, std::string* target) {
  options_.push_back({name, true, [target](const std::string& value) {
                        *target = value;
                        return std::string();
                      }});
}

void ArgParser::Flag(const std::string& name, bool* target) {
  options_.push_back({name, false, [target](const std::string&) {
                        *target = true;
                        return std::string();
                      }});
}

void ArgParser::AddNumber(const std::string& name, int64_t low, int64_t high,
                          std::function<void(int64_t)> store) {
  auto apply = [name, low, high, store](const std::string& value) {
    int64_t number = 0;
    const char* end = value.data() + value.size();
    auto [ptr, ec] = std::from_chars(value.data(), end, number);
    // from_chars stops at the first character it cannot use, so "12x" leaves ptr short of end.
    // With a range of 1 to 10, "11" parses but is refused; the target stays untouched either way.
    if (value.empty() || ec != std::errc() || ptr != end || number < low || number > high) {
      return name + " needs a whole number from " + std::to_string(low) + " to " +
             std::to_string(high) + ", not \"" + value + "\"";
    }
    store(number);
    return std::string();
  };
  options_.push_back({name, true, apply});
}

std::string ArgParser::Parse(std::span<const std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    auto option = std::find_if(options_.begin(), options_.end(),
                               [&](const Option& o) { return o.name == args[i]; });
    if (option == options_.end()) return "unknown option \"" + args[i] + "\"";
    std::string value;
    if (option->takes_value) {
      if (i + 1 == args.size()) return "option " + args[i] + " needs a value";
      // The next argument is taken whatever it looks like, even "--name", and is not looked up as
      // an option.
      value = args[++i];
    }
    std::string mistake = option->apply(value);
    if (!mistake.empty()) return mistake;
    // Reached only once the value was accepted. A repeated option is applied again, so the last
    // one wins.
    seen_.insert(option->name);
  }
  return {};
}

std::optional<int> HelpOrMistake(const std::string& program, bool help, const std::string& mistake,
                                 const char* usage) {
  if (help) {
    std::cout << usage;
    return 0;
  }
  if (!mistake.empty()) {
    std::cerr << program << ": " << mistake << " (see --help)\n";
    return 3;
  }
  return std::nullopt;
}

}  // namespace client
