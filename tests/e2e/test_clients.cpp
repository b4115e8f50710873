#include "tests/e2e/test_clients.h"

#include <filesystem>
#include <stdexcept>

#include "client/envelope.h"
#include "tools/vx-keygen/keygen.h"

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
  std::filesystem::create_directories(folder);
  vx::keygen::PairPlan plan;
  plan.server_key = folder + "/server.key";
  plan.client_key = folder + "/client.key";
  plan.server_settings = folder + "/server.ini";
  plan.client_settings = folder + "/client.ini";
  std::string error;
  if (!vx::keygen::ParseTypeSpecs("0-9,10-19:signed,5000-5009", &plan.types, &error) ||
      !vx::keygen::WriteSettingsPair(plan, &error)) {
    throw std::runtime_error(error);
  }
  return plan.client_settings;
}

}  // namespace e2e
