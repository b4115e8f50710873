/*
 * Counts forks from the child's side: a handler run in each new child raises the number that
 * ForkGeneration returns.
 */
#include "companions/vx/process.h"

#include <pthread.h>

#include <atomic>

namespace vx {
namespace {

std::atomic<uint32_t> generation{0};

void InChild() { generation.fetch_add(1, std::memory_order_relaxed); }

const bool registered = pthread_atfork(nullptr, nullptr, InChild) == 0;

}  // namespace

uint32_t ForkGeneration() {
  static_cast<void>(registered);
  return generation.load(std::memory_order_relaxed);
}

}  // namespace vx
