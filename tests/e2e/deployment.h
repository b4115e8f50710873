#pragma once
// A service installation made for one test: the executable and its four libraries copied
// into a folder of their own, with settings, fresh keys and an empty store; and the service
// process started from it, natively or under Wine.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace e2e {

struct Platform {
  std::string name;     // "linux" or "windows"
  std::string bin_dir;  // the build's bin folder
  bool windows = false;
  std::string wine_run;     // scripts/wine-run, for windows
  std::string wine_prefix;  // the build's prefix, for windows
};

// The platforms whose builds this run has: the native one always, Windows when the test was
// given the Windows build's folders.
std::vector<Platform> AvailablePlatforms();

// The command-line options of the tools that start the service: --bin DIR, --windows WIN_BIN,
// --wine-run SCRIPT, --wine-prefix DIR. False when `name` is none of them.
bool ApplyPlatformOption(const std::string& name, const std::string& value, Platform* platform);
// The service runs from a folder of its own: every path given must hold from anywhere.
void MakePlatformPathsAbsolute(Platform* platform);

uint16_t FreeLoopbackPort();

// Box types, signed types, and the outer types of client classes 0 to 9: what every
// deployment knows.
inline constexpr const char* kDeploymentTypes = "0-9,10-19:signed,5000-5009";

// Writes the key files (made when missing) and the two settings files that the paths name, for
// the envelope types of `types` as the key tool reads them. Raises std::runtime_error on failure.
void WriteKeyPair(const std::string& server_key, const std::string& client_key,
                  const std::string& server_settings, const std::string& client_settings,
                  const std::string& types = kDeploymentTypes);

// The fields of the last "Statistics: " line among the log's lines, key to value, with
// "lines" the number of such lines; empty when there is none.
std::map<std::string, std::string> LastStatistics(const std::vector<std::string>& lines);

class Deployment {
 public:
  // ini_overrides: "Section.Key" -> value, merged into ORL.ini.
  Deployment(const Platform& platform, const std::string& name,
             const std::map<std::string, std::string>& ini_overrides = {});
  ~Deployment();

  const std::string& Folder() const { return folder_; }
  uint16_t Port() const { return port_; }
  std::string ClientSettings() const { return folder_ + "/client/orl-client.ini"; }
  std::string ServerFile(const std::string& name) const { return folder_ + "/" + name; }
  // The library file name as the platform spells it ("QK.dll" natively becomes "QK.so").
  std::string LibraryFile(const std::string& stem) const;

  // Starts "ORL run"; waits until the log says the server started or failed.
  bool Start(std::string* why);
  // Later starts run the service as this account (the test runs as root), as the Linux
  // package's unit does: natively only, by setpriv. The folder becomes the account's, as the
  // package's state folder is. False, with why, when that cannot be done.
  bool RunAs(uid_t uid, gid_t gid, std::string* why);
  // Sends the interrupt event and waits for the process to end; its exit code.
  int Stop();
  // Only sends the interrupt event: the service stops, and WaitExit waits for it.
  void Interrupt();
  // Waits for the process to end by itself; its exit code, -1 if it had to be killed.
  int WaitExit(int timeout_ms);
  bool Running() const { return pid_ > 0; }
  // Console output of the service so far.
  std::string Console() const;
  // Every line of every hourly log file, in file order.
  std::vector<std::string> LogLines() const;
  // Every record of every hourly audit file, in file order.
  std::vector<std::string> AuditLines() const;
  // Waits until a log line equal to `line` appears, at most timeout_ms.
  bool WaitForLogLine(const std::string& line, int timeout_ms) const;

 private:
  Platform platform_;
  std::string folder_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::vector<std::string> launcher_;  // put before the program: another account's
};

}  // namespace e2e
