// Prints what a log line costs: each line opens, appends and closes its file.
// log_bench [lines] — writes into a scratch folder that it removes afterwards.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "log/uLog.h"
#include "log/uLogWriters.h"
#include "log/uUniLog.h"

namespace {

template <typename Log>
void Measure(const char* what, Log& log, int lines) {
  const std::string text(100, 'x');
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < lines; ++i) log.WriteLine(text);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-40s %8d lines  %9.1f lines/s  %7.1f us/line\n", what, lines, lines / seconds,
              seconds * 1e6 / lines);
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  const auto folder = std::filesystem::temp_directory_path() / "orl_log_bench";
  std::filesystem::create_directories(folder);
  const std::string prefix =
      folder.string() + std::string(1, std::filesystem::path::preferred_separator);
  {
    tFileLog log(prefix + "plain.log");
    Measure("tFileLog, one file", log, lines);
  }
  {
    tTimeSeparatedFileLog log(LogNamePattern(prefix, "bench"));
    Measure("tTimeSeparatedFileLog, hourly file", log, lines);
  }
  {
    // A log server parameter naming a port nobody listens on: every line is refused.
    tUniLog log(LogNamePattern(prefix, "bench"), "tcp://127.0.0.1:9");
    Measure("tUniLog, server away, to the file", log, lines);
  }
  std::filesystem::remove_all(folder);
  return 0;
}
