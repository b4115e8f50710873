#pragma once
// TThread: a worker created not running and started once its construction has completed.
// A derived class calls Start() as the last step of its constructor, and its destructor calls
// TerminateAndWait() (after waking the thread its own way) before it releases anything the
// thread body uses; the base destructor only checks that this happened.
#include <atomic>
#include <thread>

#include "platform/mutex.h"  // TCriticalSection, for the users of this header

class TThread {
 public:
  TThread() = default;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  virtual ~TThread();

  void Terminate() { terminated_.store(true, std::memory_order_release); }
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  bool Started() const { return thread_.joinable(); }
  // Waits for the thread body to end; returns at once for a thread that was never started.
  void WaitFor();

 protected:
  void Start();
  virtual void Execute() = 0;

 private:
  std::atomic<bool> terminated_{false};
  std::thread thread_;
};
