#include "platform/thread.h"

#include <cstdlib>

TThread::~TThread() {
  // A derived destructor must have waited already: the body may use the derived members.
  if (thread_.joinable()) std::abort();
}

void TThread::Start() {
  thread_ = std::thread([this] { Execute(); });
}

void TThread::WaitFor() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}
