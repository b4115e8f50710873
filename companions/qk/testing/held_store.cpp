// A store library that tests put in the place of QK.dll to hold the service's worker in a
// write: every call goes on to the real library, copied beside it as QKinner.dll, but a write
// (deferred or not) waits while the file QK.hold lies beside it, and makes QK.held once it
// waits. A test can
// then stop the service before its worker is done, whatever the machine's load.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <type_traits>

#include "abi/qk.h"
#include "binding/uLibraryLoader.h"
#include "platform/platform.h"

namespace {

// Any address inside this library names its file.
const char kInsideLibrary = 0;
// Long past any test's own limits: a test that fails to let go does not hang the service.
constexpr auto kLongestHold = std::chrono::seconds(120);

std::string Beside(const char* name) {
  return platform::FolderPart(platform::ModulePath(&kInsideLibrary)) + name;
}

struct Inner {
  qk_api::InitializeProc initialize;
  qk_api::FinalizeProc finalize;
  qk_api::ReadDataProc read;
  qk_api::WriteDataProc write;
  qk_api::WriteDeferredProc write_deferred;
  qk_api::CommitProc commit;
  qk_api::NoticesProc notices;  // optional in the real one too
};

const Inner& Real() {
  static const Inner inner = [] {
    platform::LibHandle lib = LoadLib(Beside("QKinner.dll"));
    return Inner{GetLibEntry<qk_api::InitializeProc>(lib, qk_api::kInitializeEntry),
                 GetLibEntry<qk_api::FinalizeProc>(lib, qk_api::kFinalizeEntry),
                 GetLibEntry<qk_api::ReadDataProc>(lib, qk_api::kReadDataEntry),
                 GetLibEntry<qk_api::WriteDataProc>(lib, qk_api::kWriteDataEntry),
                 GetLibEntry<qk_api::WriteDeferredProc>(lib, qk_api::kWriteDeferredEntry),
                 GetLibEntry<qk_api::CommitProc>(lib, qk_api::kCommitEntry),
                 FindLibEntry<qk_api::NoticesProc>(lib, qk_api::kNoticesEntry)};
  }();
  return inner;
}

template <class Body>
int32_t Guard(Body body) {
  try {
    return body(Real());
  } catch (...) {
    return qk_api::kInternal;  // no inner library: nothing may leave this one
  }
}

void WaitWhileHeld() {
  const std::string hold = Beside("QK.hold");
  if (!platform::FileExists(hold)) return;
  std::ofstream(Beside("QK.held")) << "held\n";
  const auto until = std::chrono::steady_clock::now() + kLongestHold;
  while (platform::FileExists(hold) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

ORL_EXPORT int32_t ORL_STDCALL qk_Initialize(uint32_t type) {
  return Guard([&](const Inner& real) { return real.initialize(type); });
}

ORL_EXPORT int32_t ORL_STDCALL qk_Finalize() {
  return Guard([&](const Inner& real) { return real.finalize(); });
}

ORL_EXPORT int32_t ORL_STDCALL qk_ReadData(void* buffer, uint32_t offset, uint32_t length) {
  return Guard([&](const Inner& real) { return real.read(buffer, offset, length); });
}

ORL_EXPORT int32_t ORL_STDCALL qk_WriteData(const void* buffer, uint32_t offset, uint32_t length) {
  return Guard([&](const Inner& real) {
    WaitWhileHeld();
    return real.write(buffer, offset, length);
  });
}

ORL_EXPORT int32_t ORL_STDCALL qk_WriteDeferred(const void* buffer, uint32_t offset,
                                                uint32_t length) {
  return Guard([&](const Inner& real) {
    WaitWhileHeld();
    return real.write_deferred(buffer, offset, length);
  });
}

ORL_EXPORT int32_t ORL_STDCALL qk_Commit() {
  return Guard([&](const Inner& real) { return real.commit(); });
}

ORL_EXPORT int32_t ORL_STDCALL qk_Notices(void* out_data, uint16_t* out_len) {
  return Guard([&](const Inner& real) {
    if (real.notices) return real.notices(out_data, out_len);
    *out_len = 0;
    return static_cast<int32_t>(qk_api::kOk);
  });
}

static_assert(std::is_same_v<decltype(&qk_Initialize), qk_api::InitializeProc>);
static_assert(std::is_same_v<decltype(&qk_Finalize), qk_api::FinalizeProc>);
static_assert(std::is_same_v<decltype(&qk_ReadData), qk_api::ReadDataProc>);
static_assert(std::is_same_v<decltype(&qk_WriteData), qk_api::WriteDataProc>);
static_assert(std::is_same_v<decltype(&qk_WriteDeferred), qk_api::WriteDeferredProc>);
static_assert(std::is_same_v<decltype(&qk_Commit), qk_api::CommitProc>);
static_assert(std::is_same_v<decltype(&qk_Notices), qk_api::NoticesProc>);
