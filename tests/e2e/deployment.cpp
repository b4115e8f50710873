#include "tests/e2e/deployment.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tools/vx-keygen/keygen.h"

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;

// An unset variable and an empty one give the same result, which lets callers test with empty().
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A file that cannot be opened reads as empty text, so Console() may be called before the first
// Start.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// ORL.ini with the test's port, loopback only, and the given overrides.
std::string SettingsText(uint16_t port, const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::map<std::string, std::string>> sections;
  sections["Server"]["LocalIP"] = "127.0.0.1";
  sections["Server"]["LocalPort"] = std::to_string(port);
  for (const auto& [name, value] : overrides) {
    // Splits at the first dot only, so a key may itself contain dots: "Debug.ORL.exe" becomes key
    // "ORL.exe" in section "Debug".
    const size_t dot = name.find('.');
    sections[name.substr(0, dot)][name.substr(dot + 1)] = value;
  }
  std::string text;
  for (const auto& [section, keys] : sections) {
    text += "[" + section + "]\r\n";
    for (const auto& [key, value] : keys) text += key + "=" + value + "\r\n";
  }
  return text;
}

// Polls for the child's end and reaps it; `status` is meaningful only when this returns true. With
// a timeout of 0 the loop body never runs, so even a child that has already ended counts as not
// exited. WaitExit(0) is therefore an immediate SIGKILL, which the write storm test uses.
bool Exited(pid_t pid, int* status, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

std::vector<Platform> AvailablePlatforms() {
  std::vector<Platform> platforms;
  platforms.push_back({"linux", Env("ORL_BIN"), false, "", ""});
  if (!Env("ORL_WIN_BIN").empty()) {
    platforms.push_back(
        {"windows", Env("ORL_WIN_BIN"), true, Env("ORL_WINE_RUN"), Env("ORL_WIN_PREFIX")});
  }
  return platforms;
}

// A port below the range the system hands out for outgoing connections: between the probe
// and the service's bind, a client of another test must not get it as its own local port.
uint16_t FreeLoopbackPort() {
  // This value stays in place when the file cannot be opened. Only the first of the range's two
  // numbers is read.
  int first_ephemeral = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first_ephemeral;
  constexpr int kLowest = 10000;
  std::mt19937 pick(std::random_device{}());
  // With 32768 the picks run from 10000 to 32767. The max keeps the bounds in order if the
  // system's range starts at or below 10000; then 10000 is the only candidate.
  std::uniform_int_distribution<int> ports(kLowest, std::max(kLowest, first_ephemeral - 1));
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<uint16_t>(ports(pick));
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool free = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Closing gives the port back, so nothing reserves it until the service binds it.
    close(s);
    if (free) return port;
  }
  throw std::runtime_error("no free loopback port below the ephemeral range");
}

// "--windows" replaces the whole Platform and clears both Wine paths, so "--wine-run" and
// "--wine-prefix" must come after it.
bool ApplyPlatformOption(const std::string& name, const std::string& value, Platform* platform) {
  if (name == "--bin") {
    platform->bin_dir = value;
  } else if (name == "--windows") {
    *platform = {"windows", value, true, "", ""};
  } else if (name == "--wine-run") {
    platform->wine_run = value;
  } else if (name == "--wine-prefix") {
    platform->wine_prefix = value;
  } else {
    return false;
  }
  return true;
}

void MakePlatformPathsAbsolute(Platform* platform) {
  for (std::string* path : {&platform->bin_dir, &platform->wine_run, &platform->wine_prefix}) {
    // An empty path means "not given" and stays empty. The others are resolved against the current
    // directory at the time of the call.
    if (!path->empty()) *path = fs::absolute(*path).string();
  }
}

void WriteKeyPair(const std::string& server_key, const std::string& client_key,
                  const std::string& server_settings, const std::string& client_settings,
                  const std::string& types) {
  for (const std::string& file : {server_key, client_key, server_settings, client_settings}) {
    fs::create_directories(fs::path(file).parent_path());
  }
  vx::keygen::PairPlan plan;
  plan.server_key = server_key;
  plan.client_key = client_key;
  plan.server_settings = server_settings;
  plan.client_settings = client_settings;
  std::string error;
  // The type list is parsed first: if it is malformed, the || skips WriteSettingsPair. Either
  // failure leaves its text in `error`.
  if (!vx::keygen::ParseTypeSpecs(types, &plan.types, &error) ||
      !vx::keygen::WriteSettingsPair(plan, &error)) {
    throw std::runtime_error(error);
  }
}

std::string Deployment::LibraryFile(const std::string& stem) const {
  return stem + (platform_.windows ? ".dll" : ".so");
}

Deployment::Deployment(const Platform& platform, const std::string& name,
                       const std::map<std::string, std::string>& ini_overrides)
    : platform_(platform) {
  // Platform, test name and process id keep parallel test processes apart. Two deployments alive
  // in one process need different names, or the second would delete the first one's folder.
  folder_ = (fs::temp_directory_path() /
             ("orl-e2e-" + platform.name + "-" + name + "-" + std::to_string(getpid())))
                .string();
  fs::remove_all(folder_);
  fs::create_directories(folder_ + "/client");
  const std::string exe = platform.windows ? "ORL.exe" : "ORL";
  fs::copy_file(platform.bin_dir + "/" + exe, folder_ + "/" + exe);
  for (const char* stem : {"QK", "VX", "srv_ZOVA_TPKT_Transport", "TraceLink"}) {
    fs::copy_file(platform.bin_dir + "/" + LibraryFile(stem), folder_ + "/" + LibraryFile(stem));
  }
  port_ = FreeLoopbackPort();
  WriteFile(folder_ + "/ORL.ini", SettingsText(port_, ini_overrides));
  // Clients from 127.0.0.2 form class 1, every other address class 0.
  WriteFile(folder_ + "/srv_ZOVA_TPKT_Transport.ini", "[Tags]\r\n127.0.0.2=1\r\n");
  WriteKeyPair(folder_ + "/server.key", folder_ + "/client/client.key", folder_ + "/VX.ini",
               ClientSettings());
}

Deployment::~Deployment() {
  // Also ends a service whose Start gave up waiting, before its folder is removed.
  if (pid_ > 0) Stop();
  // The variable only has to exist, even with an empty value, for the folder to be kept for
  // inspection.
  if (std::getenv("ORL_E2E_KEEP") == nullptr) fs::remove_all(folder_);
}

bool Deployment::Start(std::string* why) {
  const std::string exe = folder_ + (platform_.windows ? "/ORL.exe" : "/ORL");
  std::vector<std::string> args = launcher_;
  if (platform_.windows) args.insert(args.end(), {platform_.wine_run, platform_.wine_prefix});
  args.push_back(exe);
  args.push_back("run");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Counted before the spawn: a restart must not find the last run's lines, and a service
  // that fails at once may have written its lines before the spawn returns here.
  const size_t earlier = LogLines().size();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string console = folder_ + "/console.txt";
  posix_spawn_file_actions_addopen(&actions, 1, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    *why = "cannot start " + args[0];
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto lines = LogLines();
    for (size_t i = earlier; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (line == "START Security Server. ") return true;
      if (line.rfind("Error start Security Server: ", 0) == 0) {
        *why = line;
        return false;
      }
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *why = "the service ended at once: " + Console();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *why = "no start line in the log within 60 s";
  return false;
}

bool Deployment::RunAs(uid_t uid, gid_t gid, std::string* why) {
  const char* const kSetpriv = "/usr/bin/setpriv";
  if (platform_.windows) {
    *why = "the service under Wine runs as the user of its prefix";
    return false;
  }
  if (::access(kSetpriv, X_OK) != 0) {
    *why = std::string(kSetpriv) + " is missing";
    return false;
  }
  for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
    if (::lchown(entry.path().c_str(), uid, gid) != 0) {
      *why = "cannot give " + entry.path().string() + " to the account";
      return false;
    }
  }
  if (::chown(folder_.c_str(), uid, gid) != 0) {
    *why = "cannot give " + folder_ + " to the account";
    return false;
  }
  launcher_ = {kSetpriv, "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
               "--clear-groups"};
  return true;
}

int Deployment::Stop() {
  if (pid_ <= 0) return -1;
  Interrupt();
  return WaitExit(30000);
}

void Deployment::Interrupt() {
  if (pid_ > 0) kill(pid_, SIGINT);
}

int Deployment::WaitExit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  int status = 0;
  if (!Exited(pid_, &status, timeout_ms)) {
    kill(pid_, SIGKILL);
    // SIGKILL cannot be ignored, so this waits without a limit and leaves no zombie behind.
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }
  // Once reaped, the id may be given to another process; clearing it keeps a later Stop from
  // signalling a stranger.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Deployment::Console() const { return ReadFile(folder_ + "/console.txt"); }

namespace {

// The lines of the hourly files under Logs/ whose names end so (or, with `other`, do not).
std::vector<std::string> HourlyLines(const std::string& logs, const std::string& ending, bool other,
                                     size_t stamp_size) {
  std::vector<std::string> files;
  if (fs::exists(logs)) {
    for (const auto& entry : fs::recursive_directory_iterator(logs)) {
      const std::string name = entry.path().string();
      const bool ends = name.size() >= ending.size() &&
                        name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
      // With `other` false only files with the ending pass, with `other` true only those without
      // it.
      if (entry.is_regular_file() && ends != other) files.push_back(name);
    }
  }
  // Directory iteration has no fixed order. Start skips the earlier run's lines by their count,
  // which relies on new lines coming after old ones.
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const auto& file : files) {
    std::istringstream text(ReadFile(file));
    for (std::string line; std::getline(text, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // With a stamp size of 13, "10:20:30.456 START" becomes "START"; a line shorter than the
      // stamp is kept whole.
      lines.push_back(line.size() >= stamp_size ? line.substr(stamp_size) : line);
    }
  }
  return lines;
}

constexpr char kAuditEnding[] = ".audit.log";

}  // namespace

std::map<std::string, std::string> LastStatistics(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> fields;
  const std::string head = "Statistics: ";
  const auto count = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.rfind(head, 0) == 0;
  });
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (line->rfind(head, 0) != 0) continue;
    std::istringstream words(line->substr(head.size()));
    for (std::string word; words >> word;) {
      const size_t equals = word.find('=');
      fields[word.substr(0, equals)] = equals == std::string::npos ? "" : word.substr(equals + 1);
    }
    fields["lines"] = std::to_string(count);
    break;
  }
  return fields;
}

std::vector<std::string> Deployment::LogLines() const {
  constexpr size_t kStampSize = 13;  // "HH:NN:SS.ZZZ "
  return HourlyLines(folder_ + "/Logs", kAuditEnding, true, kStampSize);
}

std::vector<std::string> Deployment::AuditLines() const {
  return HourlyLines(folder_ + "/Logs", kAuditEnding, false, 0);
}

// Looks at least once, even with a timeout of 0. The match is on the whole line without its stamp,
// and lines from earlier runs in the same folder count too.
bool Deployment::WaitForLogLine(const std::string& wanted, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    auto lines = LogLines();
    if (std::find(lines.begin(), lines.end(), wanted) != lines.end()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace e2e
