#include "client/envelope.h"

#include "companions/vx/envelope_engine.h"

namespace client {

int32_t EnvelopeTransform(vx::EnvelopeEngine& engine, int32_t type, uint32_t direction,
                          std::span<const uint8_t> in, std::vector<uint8_t>* out) {
  constexpr int32_t kTooSmall = 8;
  out->clear();
  const auto in_len = static_cast<uint32_t>(in.size());
  uint16_t length = 0;
  int32_t code = engine.Data(type, direction, in.data(), in_len, nullptr, &length);
  if (code != kTooSmall) return code;
  out->resize(length);
  code = engine.Data(type, direction, in.data(), in_len, out->data(), &length);
  out->resize(code == 0 ? length : 0);
  return code;
}

std::shared_ptr<vx::EnvelopeEngine> LoadEngine(const std::string& settings_path,
                                               std::string* error) {
  std::string reasons;
  std::shared_ptr<vx::EnvelopeEngine> engine =
      vx::EnvelopeEngine::FromSettingsFile(settings_path, &reasons);
  if (engine) return engine;
  while (!reasons.empty() && (reasons.back() == '\n' || reasons.back() == '\r')) reasons.pop_back();
  for (char& c : reasons) {
    if (c == '\n' || c == '\r') c = ';';
  }
  *error = "envelope settings " + settings_path + ": " + reasons;
  return nullptr;
}

}  // namespace client
