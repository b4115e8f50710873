#include "tests/e2e/test_clients.h"

#include <stdexcept>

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

}  // namespace e2e
