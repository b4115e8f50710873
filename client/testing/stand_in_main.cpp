// orl-client-stand-in: the service stand-in as a program, so that tests can drive the real
// orl-client program against it.
//   orl-client-stand-in --fixture DIR     key material and settings, and block.bin (all 256
//                                         byte values), into the existing folder DIR
//   orl-client-stand-in --settings FILE --port-file FILE [--idle-ms N] [--stop-after N]
//                                         serves; the port goes to the file once listening
#include <filesystem>
#include <fstream>
#include <iostream>

#include "client/arg_parser.h"
#include "client/testing/key_folder.h"
#include "client/testing/service_stand_in.h"

namespace {

namespace fs = std::filesystem;

void WriteFixture(const fs::path& dir) {
  client::testing::WriteKeyMaterial(dir);
  std::ofstream block(dir / "block.bin", std::ios::binary);
  for (int byte = 0; byte < 256; ++byte) block.put(static_cast<char>(byte));
}

// The port appears whole or not at all, so a reader polling for the file never sees half.
void WritePortFile(const fs::path& path, uint16_t port) {
  const fs::path partial = path.string() + ".part";
  std::ofstream(partial) << port << "\n";
  fs::rename(partial, path);
}

}  // namespace

int main(int argc, char** argv) {
  std::string fixture, settings, port_file;
  uint32_t idle_ms = 30000;
  uint64_t stop_after = 0;
  client::ArgParser parser;
  parser.Text("--fixture", &fixture);
  parser.Text("--settings", &settings);
  parser.Text("--port-file", &port_file);
  parser.Number("--idle-ms", 1, 600000, &idle_ms);
  parser.Number("--stop-after", 0, 1000000, &stop_after);
  const std::string mistake = parser.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!mistake.empty() || (fixture.empty() && (settings.empty() || port_file.empty()))) {
    std::cerr << "orl-client-stand-in: "
              << (mistake.empty() ? "give --fixture DIR, or --settings FILE and --port-file FILE"
                                  : mistake)
              << "\n";
    return 3;
  }
  try {
    if (!fixture.empty()) {
      WriteFixture(fixture);
      return 0;
    }
    client::testing::ServiceStandIn service(client::testing::LoadTestEngine(settings), idle_ms,
                                            stop_after);
    WritePortFile(port_file, service.Port());
    service.WaitUntilStopped();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "orl-client-stand-in: " << e.what() << "\n";
    return 2;
  }
}
