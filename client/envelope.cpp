/*
 * Adapts the engine's pointer-and-length interface to spans and vectors, and loads an engine from
 * a settings file with its complaints folded into one line.
 */
#include "client/envelope.h"

#include "companions/vx/envelope_engine.h"

namespace client {

int32_t EnvelopeTransform(vx::EnvelopeEngine& engine, int32_t type, uint32_t direction,
                          std::span<const uint8_t> in, std::vector<uint8_t>* out) {
  const auto in_len = static_cast<uint32_t>(in.size());
  // The lambda passes on whatever buffer TwoPass supplies, with the same input on each call.
  return vx_api::TwoPass(
      [&](void* data, uint16_t* length) {
        return engine.Data(type, direction, in.data(), in_len, data, length);
      },
      out);
}

std::shared_ptr<vx::EnvelopeEngine> LoadEngine(const std::string& settings_path,
                                               std::string* error) {
  std::string reasons;
  std::shared_ptr<vx::EnvelopeEngine> engine =
      vx::EnvelopeEngine::FromSettingsFile(settings_path, &reasons);
  if (engine) return engine;
  while (!reasons.empty() && (reasons.back() == '\n' || reasons.back() == '\r')) reasons.pop_back();
  // Trailing line ends are already gone, so "a\nb\n" becomes "a;b" without a final semicolon.
  for (char& c : reasons) {
    if (c == '\n' || c == '\r') c = ';';
  }
  *error = "envelope settings " + settings_path + ": " + reasons;
  return nullptr;
}

}  // namespace client
