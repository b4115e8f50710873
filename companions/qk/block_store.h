#pragma once
// What the library's entry points need of a store, whatever keeps its bytes: the file store
// is one kind, and another kind fits beside it without a change to the entry points.
#include <cstdint>

namespace qk {

class BlockStore {
 public:
  virtual ~BlockStore() = default;

  // Codes of the result table (abi/qk.h). Write is on the medium when it answers kOk.
  virtual int32_t Read(void* buffer, uint32_t offset, uint32_t length) = 0;
  virtual int32_t Write(const void* buffer, uint32_t offset, uint32_t length) = 0;
  // Seen by later reads at once, on the medium only after the next Commit answers kOk.
  virtual int32_t WriteDeferred(const void* buffer, uint32_t offset, uint32_t length) = 0;
  virtual int32_t Commit() = 0;
};

}  // namespace qk
