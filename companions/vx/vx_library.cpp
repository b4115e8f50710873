// The envelope library: its one entry point over the envelope engine, configured by VX.ini
// beside the library itself.
#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>

#include "abi/vx.h"
#include "companions/vx/envelope_engine.h"
#include "companions/vx/notices.h"
#include "companions/vx/rule_set.h"
#include "platform/platform.h"

namespace {

// Taken when the library is loaded, at server start, before any request can arrive: without
// a usable state file, nothing made before it opens.
const int64_t loaded_at_ms = vx::EnvelopeEngine::SystemClock();

// What a library without usable settings has to tell; an engine keeps its own.
vx::Notices& LoadNotices() {
  static vx::Notices notices;
  return notices;
}

// Each line of a text of problems, as a notice of its own.
template <typename Add>
void EachLine(const std::string& text, const std::string& head, Add&& add) {
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    add(head + text.substr(at, end - at));
    at = end + 1;
  }
}

// Loaded on the first call, once, whichever thread makes it (a function-local static is
// initialised exactly once). Null when VX.ini cannot be used: every call then answers 254.
vx::EnvelopeEngine* Engine() {
  static const std::unique_ptr<vx::EnvelopeEngine> engine = [] {
    const std::string module = platform::ModulePath(reinterpret_cast<const void*>(&Engine));
    if (module.empty()) {
      LoadNotices().Add("the library cannot find its own file: every call answers 254");
      return std::unique_ptr<vx::EnvelopeEngine>();
    }
    // Told to the service through vxl_Notices, and kept for the key tool's check.
    std::string problems;
    const std::string settings = platform::FolderPart(module) + "VX.ini";
    auto loaded = vx::EnvelopeEngine::FromSettingsFileTolerant(settings, &problems);
    if (!loaded) {
      EachLine(problems, "settings cannot be used, every call answers 254: ",
               [](const std::string& line) { LoadNotices().Add(line); });
    } else {
      EachLine(problems, "a type cannot be used, it answers 254: ",
               [&loaded](const std::string& line) { loaded->AddNotice(line); });
    }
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

ORL_EXPORT int32_t ORL_STDCALL vxl_Notices(void* OutData, uint16_t* OutLen) {
  try {
    vx::EnvelopeEngine* engine = Engine();
    return engine ? engine->TakeNotices(OutData, OutLen) : LoadNotices().Take(OutData, OutLen);
  } catch (...) {
    return vx::kInternalError;
  }
}

// The exports as abi/vx.h types them, calling convention included.
static_assert(std::is_same_v<decltype(&vxl_Data), vx_api::DataProc>);
static_assert(std::is_same_v<decltype(&vxl_Notices), vx_api::NoticesProc>);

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
