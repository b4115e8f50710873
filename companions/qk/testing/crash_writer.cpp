// The writer of the crash test: binds the library at the given path, initialises store type
// 2 and writes crash blocks from the given write number on, printing "ACK n" once write n
// has been acknowledged, until it is killed or has made the given number of writes. With a
// batch size, the writes go in batches of that many deferred writes and one commit, and a
// batch's writes are acknowledged once its commit answers.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "companions/qk/testing/batch_calls.h"
#include "companions/qk/testing/crash_block.h"
#include "libs/uStoreLib.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fputs("usage: qk_crash_writer LIBRARY FIRST-WRITE COUNT [BATCH]\n", stderr);
    return 2;
  }
  try {
    LoadStoreLibrary(argv[1]);
    const uint64_t first = std::stoull(argv[2]), count = std::stoull(argv[3]);
    const uint64_t batch = argc == 5 ? std::stoull(argv[4]) : 0;
    std::unique_ptr<qktest::BatchCalls> batches;
    if (batch > 0) batches = std::make_unique<qktest::BatchCalls>(argv[1]);
    if (const int32_t code = StoreInitialize(2)) {
      std::printf("INIT %d\n", code);
      return 1;
    }
    for (uint64_t n = first; n < first + count;) {
      const uint64_t end = batches ? n + batch : n + 1;
      for (uint64_t w = n; w < end; ++w) {
        const std::vector<uint8_t> block = qktest::CrashBlock(w);
        const uint32_t offset = qktest::CrashBlockIndex(w) * qktest::kCrashBlockSize;
        const int32_t code =
            batches ? batches->WriteDeferred(block.data(), offset, qktest::kCrashBlockSize)
                    : StoreWriteData(block.data(), offset, qktest::kCrashBlockSize);
        if (code != 0) {
          std::printf("WRITE %d\n", code);
          return 1;
        }
      }
      if (batches) {
        if (const int32_t code = batches->Commit()) {
          std::printf("COMMIT %d\n", code);
          return 1;
        }
      }
      for (; n < end; ++n) std::printf("ACK %llu\n", static_cast<unsigned long long>(n));
      std::fflush(stdout);
    }
    StoreFinalize();
    return 0;
  } catch (const std::exception& error) {
    std::printf("ERROR %s\n", error.what());
    return 1;
  }
}
