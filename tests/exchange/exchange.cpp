// Envelopes across platforms: "write DIR SUBDIR" makes envelopes with both parties' settings
// in DIR (server.ini, client.ini) and stores them in DIR/SUBDIR; "read DIR SUBDIR" opens
// such a set with the opposite party and checks every block. The Windows build and the native
// build each write a set, and each reads the other's.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "companions/vx/envelope_engine.h"

namespace {

namespace fs = std::filesystem;

const int32_t kTypes[] = {5000, 7};  // a box type and a signed type
const size_t kSizes[] = {0, 1, 16, 4096, 8184};
const char* const kSides[] = {"server", "client"};

std::vector<uint8_t> Pattern(size_t size, int32_t type) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 13 + type);
  return bytes;
}

fs::path FileOf(const fs::path& set, const char* maker, int32_t type, size_t size) {
  return set /
         (std::string(maker) + "-" + std::to_string(type) + "-" + std::to_string(size) + ".env");
}

bool Fail(const std::string& what) {
  std::fprintf(stderr, "vx-exchange: %s\n", what.c_str());
  return false;
}

bool WriteSet(const fs::path& dir, const fs::path& set) {
  fs::create_directories(set);
  for (const char* side : kSides) {
    std::string error;
    auto engine = vx::EnvelopeEngine::FromSettingsFile((dir / side).string() + ".ini", &error);
    if (!engine) return Fail(error);
    for (int32_t type : kTypes) {
      for (size_t size : kSizes) {
        const std::vector<uint8_t> plain = Pattern(size, type);
        std::vector<uint8_t> envelope(65535);
        uint16_t length = 65535;
        if (engine->Data(type, 1, plain.data(), uint32_t(size), envelope.data(), &length) != 0) {
          return Fail("cannot make an envelope");
        }
        std::ofstream(FileOf(set, side, type, size), std::ios::binary)
            .write(reinterpret_cast<const char*>(envelope.data()), length);
      }
    }
  }
  return true;
}

bool ReadSet(const fs::path& dir, const fs::path& set) {
  bool ok = true;
  for (const char* maker : kSides) {
    const char* opener = maker == kSides[0] ? kSides[1] : kSides[0];
    std::string error;
    auto engine = vx::EnvelopeEngine::FromSettingsFile((dir / opener).string() + ".ini", &error);
    if (!engine) return Fail(error);
    for (int32_t type : kTypes) {
      for (size_t size : kSizes) {
        const fs::path file = FileOf(set, maker, type, size);
        std::ifstream in(file, std::ios::binary);
        const std::vector<uint8_t> envelope{std::istreambuf_iterator<char>(in), {}};
        std::vector<uint8_t> plain(size + 1);  // never a null buffer, which would only size
        uint16_t length = uint16_t(size);
        const int32_t code = engine->Data(type, 0, envelope.data(), uint32_t(envelope.size()),
                                          plain.data(), &length);
        plain.resize(length);
        if (!in || code != 0 || plain != Pattern(size, type)) {
          ok = Fail(file.string() + ": code " + std::to_string(code));
        }
      }
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[1] : "";
  if (mode != "write" && mode != "read") {
    std::fprintf(stderr, "usage: vx-exchange write|read DIR SUBDIR\n");
    return 2;
  }
  const fs::path dir = argv[2], set = dir / argv[3];
  return (mode == "write" ? WriteSet(dir, set) : ReadSet(dir, set)) ? 0 : 1;
}
