// The writer of the crash test: binds the library at the given path, initialises store type
// 2 and writes crash blocks from the given write number on, printing "ACK n" once write n
// has been acknowledged, until it is killed or has made the given number of writes.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "companions/qk/testing/crash_block.h"
#include "libs/uStoreLib.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: qk_crash_writer LIBRARY FIRST-WRITE COUNT\n", stderr);
    return 2;
  }
  try {
    LoadStoreLibrary(argv[1]);
    const uint64_t first = std::stoull(argv[2]), count = std::stoull(argv[3]);
    if (const int32_t code = StoreInitialize(2)) {
      std::printf("INIT %d\n", code);
      return 1;
    }
    for (uint64_t n = first; n < first + count; ++n) {
      const std::vector<uint8_t> block = qktest::CrashBlock(n);
      const int32_t code =
          StoreWriteData(block.data(), qktest::CrashBlockIndex(n) * qktest::kCrashBlockSize,
                         qktest::kCrashBlockSize);
      if (code != 0) {
        std::printf("WRITE %d\n", code);
        return 1;
      }
      std::printf("ACK %llu\n", static_cast<unsigned long long>(n));
      std::fflush(stdout);
    }
    StoreFinalize();
    return 0;
  } catch (const std::exception& error) {
    std::printf("ERROR %s\n", error.what());
    return 1;
  }
}
