#pragma once
// The optional pair of entry points of a built store library (a write without a flush, and a
// commit), bound from a library that the service's binding has loaded already: one more
// reference to it for as long as this lives.
#include <string>

#include "abi/qk.h"
#include "platform/platform.h"

namespace qktest {

class BatchCalls {
 public:
  // Raises the loader's Exception when the library or either entry point is missing.
  explicit BatchCalls(const std::string& library);
  ~BatchCalls();
  BatchCalls(const BatchCalls&) = delete;
  BatchCalls& operator=(const BatchCalls&) = delete;

  int32_t WriteDeferred(const void* buffer, uint32_t offset, uint32_t length) const {
    return write_deferred_(buffer, offset, length);
  }
  int32_t Commit() const { return commit_(); }

 private:
  platform::LibHandle lib_;
  qk_api::WriteDeferredProc write_deferred_;
  qk_api::CommitProc commit_;
};

}  // namespace qktest
