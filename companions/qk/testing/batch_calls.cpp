#include "companions/qk/testing/batch_calls.h"

#include "binding/uLibraryLoader.h"

namespace qktest {

BatchCalls::BatchCalls(const std::string& library) : lib_(LoadLib(library)) {
  try {
    write_deferred_ = GetLibEntry<qk_api::WriteDeferredProc>(lib_, qk_api::kWriteDeferredEntry);
    commit_ = GetLibEntry<qk_api::CommitProc>(lib_, qk_api::kCommitEntry);
  } catch (...) {
    FreeLib(lib_);
    throw;
  }
}

BatchCalls::~BatchCalls() { FreeLib(lib_); }

}  // namespace qktest
