#include "tools/orl-admin/admin.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "orl_version.h"
#include "platform/platform.h"
#include "tools/orl-admin/check.h"
#include "tools/orl-admin/pe_version.h"

namespace admin {
namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] =
    "usage: orl-admin check FOLDER\n"
    "       orl-admin version FOLDER\n"
    "       orl-admin --version\n"
    "check reads every settings file of the service folder FOLDER (ORL.ini with [Rights] and\n"
    "[Audit], QK.ini, srv_ZOVA_TPKT_Transport.ini, VX.ini and its key files) as the service's\n"
    "start reads them, and prints one line per finding:\n"
    "  FILE[:LINE]: error|warning: [SECTION] KEY=VALUE: WHAT\n"
    "an error for a setting the service refuses or cannot use, a warning for a value it cuts or\n"
    "ignores without a word; then one line of counts. Run it before every restart and upgrade.\n"
    "version prints the version resource of every .exe and .dll file of a Windows folder.\n"
    "exit codes: 0 no problem (warnings allowed), 1 a problem, 2 a usage error\n";

// With its separator at the end, as the readers put a file's name behind it.
std::string FolderPath(const std::string& folder) {
  if (!folder.empty() && platform::IsPathDelimiter(folder.back())) return folder;
  return folder + platform::PathSeparator();
}

std::string Counted(size_t count, const char* what) {
  return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

int Check(const std::string& folder, std::ostream& out, std::ostream& err) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    err << "orl-admin: \"" << folder << "\" is not a folder\n";
    return kExitProblem;
  }
  // A full path: the Windows profile functions look for a bare name in the system's folder.
  const std::vector<Finding> findings =
      FolderCheck(FolderPath(fs::absolute(folder, error).string())).Run();
  const size_t problems = static_cast<size_t>(
      std::count_if(findings.begin(), findings.end(), [](const Finding& f) { return f.problem; }));
  for (const Finding& finding : findings) out << FindingLine(finding) << "\n";
  const size_t warnings = findings.size() - problems;
  if (problems > 0) {
    out << folder << ": " << Counted(problems, "problem") << ", " << Counted(warnings, "warning")
        << "\n";
    return kExitProblem;
  }
  out << folder << ": OK" << (warnings ? " (" + Counted(warnings, "warning") + ")" : "") << "\n";
  return kExitOk;
}

bool IsImage(const fs::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".exe" || extension == ".dll";
}

int Versions(const std::string& folder, std::ostream& out, std::ostream& err) {
  std::error_code error;
  std::vector<fs::path> images;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error) && IsImage(it->path())) images.push_back(it->path());
  }
  if (error) {
    err << "orl-admin: cannot list \"" << folder << "\": " << error.message() << "\n";
    return kExitProblem;
  }
  if (images.empty()) {
    err << "orl-admin: \"" << folder << "\" holds no .exe or .dll file\n";
    return kExitProblem;
  }
  std::sort(images.begin(), images.end());
  bool all = true;
  std::set<std::string> products;
  for (const fs::path& image : images) {
    std::ifstream in(image, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string why = "cannot be read";
    const auto found = in ? ReadVersionResource(bytes, &why) : std::nullopt;
    out << image.filename().string() << ": ";
    if (!found) {
      out << why << "\n";
      all = false;
      continue;
    }
    const auto text = [&](const char* name) {
      const auto it = found->strings.find(name);
      return it == found->strings.end() ? std::string("?") : it->second;
    };
    out << "file version " << found->file_version << ", product version " << found->product_version
        << " (" << text("ProductName") << " " << text("ProductVersion") << "), \""
        << text("FileDescription") << "\"\n";
    products.insert(found->product_version);
  }
  if (products.size() > 1) {
    out << "warning: the files are of " << products.size()
        << " product versions: a folder mixed from several builds\n";
  }
  return all ? kExitOk : kExitProblem;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() == 1 && args[0] == "--version") {
    out << OrlVersionLine("orl-admin") << "\n";
    return kExitOk;
  }
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    out << kUsage;
    return kExitOk;
  }
  if (args.size() == 2 && args[0] == "check") return Check(args[1], out, err);
  if (args.size() == 2 && args[0] == "version") return Versions(args[1], out, err);
  err << kUsage;
  return kExitUsage;
}

}  // namespace admin
