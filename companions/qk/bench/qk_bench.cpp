// Durable 4 KiB writes and reads of a store in a scratch folder (or the folder given), at
// random block positions, with the rate of each.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "companions/qk/codes.h"
#include "companions/qk/store.h"

namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kBlocks = 16;

// Passes step the run's index and divides count by the elapsed seconds: 2000 steps in 0.5 s give
// 4000. The first code other than kOk ends the run with -1, which main turns into a failing exit
// status.
template <class Step>
double PerSecond(int count, Step step) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (step(i) != qk::kOk) return -1;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return count / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  const int writes = argc > 1 ? std::stoi(argv[1]) : 2000;
  const std::filesystem::path folder =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path();
  const std::string path = (folder / "qk-bench.dat").string();
  // Both files go first, so that the run does not start from what an earlier one left behind.
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".jnl");
  double written = -1, read = -1;
  {
    // The inner block destroys the store before its files are removed below.
    qk::FileStore store;
    if (store.Open({path, kBlocks * kBlock, true}) != qk::kOk) {
      std::fprintf(stderr, "cannot open %s\n", path.c_str());
      return 1;
    }
    // The fixed seed gives the same sequence of positions on every run with the same counts.
    std::mt19937 random(1);
    std::vector<uint8_t> block(kBlock);
    // The highest position is 15 * 4096 = 61440, so a whole block still fits the 65536-byte store.
    auto position = [&] { return (random() % kBlocks) * kBlock; };
    written = PerSecond(writes, [&](int i) {
      block[0] = static_cast<uint8_t>(i);
      return store.Write(block.data(), position(), kBlock);
    });
    read =
        PerSecond(writes * 10, [&](int) { return store.Read(block.data(), position(), kBlock); });
  }
  std::printf("%s: %.0f durable 4 KiB writes/s, %.0f 4 KiB reads/s\n", path.c_str(), written, read);
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".jnl");
  return written < 0 || read < 0 ? 1 : 0;
}
