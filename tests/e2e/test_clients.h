#pragma once
// What the fault, security and soak runs share on top of a deployment: starting it, a client
// of it, and the settings of a client whose keys it does not know.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

// A block's bytes that tell the block and its version apart.
std::vector<uint8_t> BlockContent(uint32_t block, uint32_t version, size_t size);

// What the writers of a storm had acknowledged when the service went: per block its last
// acknowledged version (0: none), and the count of acknowledged writes.
struct WriteStorm {
  std::vector<uint32_t> acknowledged;
  uint32_t total = 0;
};
// `writers` clients, each made by `connect`, rewrite their `blocks_each` blocks of `size` bytes
// (block b at offset b * size, data type `type`) with rising versions, block after block. Once
// `kill_after` writes were acknowledged, or after 60 s, `kill` ends the service; with storm_ms,
// also once storm_ms have passed since every writer had its first write acknowledged. Returns
// when every writer has seen its write fail.
WriteStorm RunWriteStormAndKill(const std::function<client::Client()>& connect, uint8_t type,
                                uint32_t writers, uint32_t blocks_each, size_t size,
                                uint32_t kill_after, const std::function<void()>& kill,
                                uint32_t storm_ms = 0);

}  // namespace e2e
