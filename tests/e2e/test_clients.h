#pragma once
// What the fault, security and soak runs share on top of a deployment: starting it, a client
// of it, and the settings of a client whose keys it does not know.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "client/client.h"
#include "tests/e2e/deployment.h"

namespace e2e {

// A started deployment; raises std::runtime_error with the reason when it does not start.
std::unique_ptr<Deployment> StartedDeployment(const Platform& platform, const std::string& name,
                                              const std::map<std::string, std::string>& ini = {});
// A client of the deployment's service with the deployment's client keys.
client::Client ClientOf(const Deployment& d, uint32_t timeout_ms = 5000);
// Makes, in `folder`, a key pair of a client and of a server that no deployment knows, for the
// deployments' types; the client's settings file. Raises std::runtime_error on failure.
std::string StrangerSettings(const std::string& folder);

}  // namespace e2e
