// Durable 4 KiB writes and reads of a store in a scratch folder (or the folder given), at
// random block positions, with the rate of each: writes one by one (a flush each) and in
// batches of N deferred writes and one commit, reads from the store's image in memory and, as
// a store without one reads, a look at the file and a read of it per request.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "companions/qk/codes.h"
#include "companions/qk/os.h"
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
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".jnl");
  bool failed = false;
  std::mt19937 random(1);
  std::vector<uint8_t> block(kBlock);
  auto position = [&] { return (random() % kBlocks) * kBlock; };
  auto report = [&](const char* what, double rate) {
    std::printf("%-44s %9.0f /s\n", what, rate);
    failed = failed || rate < 0;
  };
  std::printf("%s: 4 KiB blocks, %d writes a row\n", path.c_str(), writes);
  {
    qk::FileStore store(qk::SystemFiles());
    if (store.Open({path, kBlocks * kBlock, true}) != qk::kOk) {
      std::fprintf(stderr, "cannot open %s\n", path.c_str());
      return 1;
    }
    report("durable writes one by one", PerSecond(writes, [&](int i) {
             block[0] = static_cast<uint8_t>(i);
             return store.Write(block.data(), position(), kBlock);
           }));
    for (const int batch : {1, 4, 16, 64}) {
      const int batches = (writes + batch - 1) / batch;
      const double rate = PerSecond(batches, [&](int i) {
        for (int w = 0; w < batch; ++w) {
          block[0] = static_cast<uint8_t>(i + w);
          if (const int32_t code = store.WriteDeferred(block.data(), position(), kBlock)) {
            return code;
          }
        }
        return store.Commit();
      });
      const std::string what = "durable writes, " + std::to_string(batch) + " deferred + commit";
      report(what.c_str(), rate * batch);
    }
    report("reads from the image", PerSecond(writes * 50, [&](int) {
             return store.Read(block.data(), position(), kBlock);
           }));
  }
  {
    // What every read cost before the image: a look at the store's file and a read of it.
    qk::os::File file;
    if (file.Open(path, false) != qk::os::File::Opened::kYes) return 1;
    report("reads from the file (a look and a read)", PerSecond(writes * 10, [&](int) {
             return file.StillAt(path) && file.ReadAt(position(), block.data(), kBlock)
                        ? qk::kOk
                        : qk::kReadFailed;
           }));
  }
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".jnl");
  return failed ? 1 : 0;
}
