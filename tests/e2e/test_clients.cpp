#include "tests/e2e/test_clients.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "client/envelope.h"

namespace e2e {

std::unique_ptr<Deployment> StartedDeployment(const Platform& platform, const std::string& name,
                                              const std::map<std::string, std::string>& ini) {
  auto d = std::make_unique<Deployment>(platform, name, ini);
  std::string why;
  if (!d->Start(&why)) throw std::runtime_error(why + "\n" + d->Console());
  return d;
}

client::Client ClientOf(const Deployment& d, uint32_t timeout_ms) {
  std::string error;
  auto engine = client::LoadEngine(d.ClientSettings(), &error);
  if (!engine) throw std::runtime_error(error);
  client::ClientSettings settings;
  settings.port = d.Port();
  settings.timeout_ms = timeout_ms;
  return client::Client(settings, engine);
}

std::string StrangerSettings(const std::string& folder) {
  WriteKeyPair(folder + "/server.key", folder + "/client.key", folder + "/server.ini",
               folder + "/client.ini");
  return folder + "/client.ini";
}

std::vector<uint8_t> BlockContent(uint32_t block, uint32_t version, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(block * 31 + version * 7 + i);
  return bytes;
}

WriteStorm RunWriteStormAndKill(const std::function<client::Client()>& connect, uint8_t type,
                                uint32_t writers, uint32_t blocks_each, size_t size,
                                uint32_t kill_after, const std::function<void()>& kill,
                                uint32_t storm_ms) {
  std::vector<std::atomic<uint32_t>> acknowledged(writers * blocks_each);
  std::atomic<uint32_t> total{0};
  std::vector<std::thread> threads;
  for (uint32_t w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      client::Client c = connect();
      // A failed write means the service is gone.
      for (uint32_t version = 1; version < 1000; ++version) {
        for (uint32_t b = w * blocks_each; b < (w + 1) * blocks_each; ++b) {
          const auto offset = static_cast<uint16_t>(b * size);
          if (!c.Write(type, offset, BlockContent(b, version, size)).ok()) return;
          acknowledged[b] = version;
          ++total;
        }
      }
    });
  }
  using Clock = std::chrono::steady_clock;
  const auto limit = Clock::now() + std::chrono::seconds(60);
  // Writers start at their own pace (each loads its keys and connects): the storm's time runs
  // from when the last of them is writing.
  std::optional<Clock::time_point> all_going;
  const auto every_writer_going = [&] {
    for (uint32_t w = 0; w < writers; ++w) {
      if (acknowledged[w * blocks_each] == 0) return false;
    }
    return true;
  };
  for (Clock::time_point now; total < kill_after && (now = Clock::now()) < limit;) {
    if (storm_ms != 0 && !all_going && every_writer_going()) all_going = now;
    if (all_going && now >= *all_going + std::chrono::milliseconds(storm_ms)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill();
  for (auto& t : threads) t.join();
  WriteStorm storm;
  for (const auto& version : acknowledged) storm.acknowledged.push_back(version);
  storm.total = total;
  return storm;
}

}  // namespace e2e
