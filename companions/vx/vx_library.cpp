// The envelope library: its one entry point over the envelope engine, configured by VX.ini
// beside the library itself.
#include <memory>
#include <string>
#include <type_traits>

#include "abi/vx.h"
#include "companions/vx/envelope_engine.h"
#include "companions/vx/rule_set.h"
#include "platform/platform.h"

namespace {

// Taken when the library is loaded, at server start, before any request can arrive: without
// a usable state file, nothing made before it opens.
const int64_t loaded_at_ms = vx::EnvelopeEngine::SystemClock();

// Loaded on the first call, once, whichever thread makes it (a function-local static is
// initialised exactly once). Null when VX.ini cannot be used: every call then answers 254.
vx::EnvelopeEngine* Engine() {
  static const std::unique_ptr<vx::EnvelopeEngine> engine = [] {
    const std::string module = platform::ModulePath(reinterpret_cast<const void*>(&Engine));
    if (module.empty()) return std::unique_ptr<vx::EnvelopeEngine>();
    // A library has nowhere to report problems; the key tool's check does.
    std::string problems;
    const std::string settings = platform::FolderPart(module) + "VX.ini";
    auto loaded = vx::EnvelopeEngine::FromSettingsFileTolerant(settings, &problems);
    // The replay caches start empty: the state file holds what the process before opened.
    vx::StateRead found;
    if (loaded) loaded->KeepStateIn(vx::StatePathFor(settings), loaded_at_ms, &found, &problems);
    // Changed settings and keys are taken up while running; the tool's check reads what is
    // in force from the record beside them.
    if (loaded) loaded->FollowSettings(vx::InForcePathFor(settings));
    return loaded;
  }();
  return engine.get();
}

}  // namespace

ORL_EXPORT int32_t ORL_STDCALL vxl_Data(int32_t Type, uint32_t Direction, const void* InData,
                                        uint32_t InLen, void* OutData, uint16_t* OutLen) {
  try {
    vx::EnvelopeEngine* engine = Engine();
    return engine ? engine->Data(Type, Direction, InData, InLen, OutData, OutLen)
                  : vx::kInternalError;
  } catch (...) {
    return vx::kInternalError;  // nothing may leave the library as an exception
  }
}

// The export as abi/vx.h types it, calling convention included.
static_assert(std::is_same_v<decltype(&vxl_Data), vx_api::DataProc>);

// vxl_Data with the peer named, for answers made for the key that opened their request.
ORL_EXPORT int32_t ORL_STDCALL vxl_DataPeer(int32_t Type, uint32_t Direction, uint32_t* Peer,
                                            const void* InData, uint32_t InLen, void* OutData,
                                            uint16_t* OutLen) {
  try {
    vx::EnvelopeEngine* engine = Engine();
    return engine ? engine->Data(Type, Direction, Peer, InData, InLen, OutData, OutLen)
                  : vx::kInternalError;
  } catch (...) {
    return vx::kInternalError;
  }
}

static_assert(std::is_same_v<decltype(&vxl_DataPeer), vx_api::DataPeerProc>);
