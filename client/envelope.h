#pragma once
// Makes and opens envelopes with the envelope engine, by the two-pass call of abi/vx.h.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "abi/vx.h"

namespace vx {
class EnvelopeEngine;
}

namespace client {

using vx_api::kDecode;
using vx_api::kEncode;

// The engine's result code; on 0, *out holds the output.
int32_t EnvelopeTransform(vx::EnvelopeEngine& engine, int32_t type, uint32_t direction,
                          std::span<const uint8_t> in, std::vector<uint8_t>* out);

// The engine a settings file configures, or null with the reasons in *error, on one line.
std::shared_ptr<vx::EnvelopeEngine> LoadEngine(const std::string& settings_path,
                                               std::string* error);

}  // namespace client
