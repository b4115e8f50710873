#pragma once
// Locks the thread-safety analysis can follow (platform/thread_annotations.h): the standard
// library's mutexes carry no annotations, so members are guarded by these instead. Header
// only, so that the companions use them without linking the platform library.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "platform/thread_annotations.h"

// A process-local exclusive lock, not re-entrant.
class CAPABILITY("mutex") TMutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  template <class M>
  friend class TLock;
  std::mutex mutex_;
};

// Exclusive for writers, shared by readers: TLock<TSharedMutex> writes, TReaderLock reads.
class CAPABILITY("shared mutex") TSharedMutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// A process-local re-entrant lock (a Windows critical section is re-entrant too). The analysis
// does not model re-entry: code takes it once per path, as it would a TMutex.
class CAPABILITY("critical section") TCriticalSection {
 public:
  void Enter() ACQUIRE() { mutex_.lock(); }
  void Leave() RELEASE() { mutex_.unlock(); }
  // BasicLockable, so std::condition_variable_any can wait on it.
  void lock() ACQUIRE() { Enter(); }
  void unlock() RELEASE() { Leave(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a lock for its scope; Unlock() and Lock() let a scope leave it for a while (the
// destructor releases it only when held).
template <class M>
class SCOPED_CAPABILITY TLock {
 public:
  explicit TLock(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  // Takes over a lock already held, as after a successful try_lock().
  TLock(M& mutex, std::adopt_lock_t) REQUIRES(mutex) : mutex_(mutex) {}
  ~TLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  TLock(const TLock&) = delete;
  TLock& operator=(const TLock&) = delete;

  void Unlock() RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

  // Waits on a condition variable (those of std::condition_variable for a TMutex): the lock is let
  // go while waiting and held again on return, so for the analysis it stays held. Callers test
  // their condition in a loop.
  void Wait(std::condition_variable& condition) {
    std::unique_lock<std::mutex> native(mutex_.mutex_, std::adopt_lock);
    condition.wait(native);
    native.release();
  }
  template <class Clock, class Duration>
  std::cv_status WaitUntil(std::condition_variable& condition,
                           const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> native(mutex_.mutex_, std::adopt_lock);
    std::cv_status status = condition.wait_until(native, deadline);
    native.release();
    return status;
  }
  template <class Rep, class Period>
  std::cv_status WaitFor(std::condition_variable& condition,
                         const std::chrono::duration<Rep, Period>& timeout) {
    return WaitUntil(condition, std::chrono::steady_clock::now() + timeout);
  }
  void Wait(std::condition_variable_any& condition) { condition.wait(mutex_); }

 private:
  M& mutex_;
  bool held_ = true;
};

class SCOPED_CAPABILITY TReaderLock {
 public:
  explicit TReaderLock(TSharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.lock_shared();
  }
  ~TReaderLock() RELEASE() { mutex_.unlock_shared(); }
  TReaderLock(const TReaderLock&) = delete;
  TReaderLock& operator=(const TReaderLock&) = delete;

 private:
  TSharedMutex& mutex_;
};

using TMutexLock = TLock<TMutex>;
using TCriticalSectionLock = TLock<TCriticalSection>;
using TWriterLock = TLock<TSharedMutex>;
