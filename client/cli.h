#pragma once
// The command-line client: orl-client read|write|check [options]. Kept apart from main so that
// tests can run it in-process.
#include <iosfwd>
#include <string>
#include <vector>

namespace client {

// Exit codes: 0 success; 1 the service answered with a store or envelope error; 2 no usable
// answer (no connection, time-out, broken or malformed answer); 3 a local problem (usage,
// settings, files, this side's envelopes).
constexpr int kExitOk = 0, kExitServiceError = 1, kExitNoAnswer = 2, kExitLocal = 3;

// args: the arguments after the program name. Raw block bytes go to out (or --out) and come
// from in (or --in); messages go to err, one line each.
int RunCli(const std::vector<std::string>& args, const std::string& default_settings,
           std::istream& in, std::ostream& out, std::ostream& err);

std::string CliUsage();
// After the options: a --host value of several addresses, or of one with a port or in
// brackets, goes into settings->addresses (their default port settings->port). Empty text, or
// the mistake.
struct ClientSettings;
std::string TakeAddresses(ClientSettings* settings);
// The client's envelope settings when no --settings is given: orl-client.ini beside the program.
std::string DefaultSettingsPath();

}  // namespace client
