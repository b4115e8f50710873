// The process's list of console control handlers, kept the way the Windows console keeps it:
// the handler added last is asked first, and the event goes on down the list until one takes it.
#include <algorithm>
#include <vector>

#include "platform/backend.h"
#include "platform/mutex.h"
#include "platform/platform.h"

namespace platform {

namespace {

TMutex& HandlersLock() {
  static TMutex lock;
  return lock;
}

// The list may be used only under HandlersLock().
std::vector<ConsoleHandler>& Handlers() REQUIRES(HandlersLock()) {
  static std::vector<ConsoleHandler> handlers;
  return handlers;
}

// Events are watched from the first handler on and never unhooked: taking the system's hook
// away while one of its events is on its way would race with that event.
bool EventsStarted() {
  static bool started = backend::StartConsoleEvents();
  return started;
}

}  // namespace

bool SetConsoleHandler(ConsoleHandler handler, bool add) {
  if (!handler) return false;
  TMutexLock guard(HandlersLock());
  std::vector<ConsoleHandler>& handlers = Handlers();
  if (add) {
    if (!EventsStarted()) return false;
    handlers.push_back(handler);
    return true;
  }
  auto found = std::find(handlers.rbegin(), handlers.rend(), handler);
  if (found == handlers.rend()) return false;
  handlers.erase(std::next(found).base());
  return true;
}

bool DispatchConsoleEvent(uint32_t event) {
  std::vector<ConsoleHandler> handlers;
  {
    // A copy, so that a handler may remove itself while it runs.
    TMutexLock guard(HandlersLock());
    handlers = Handlers();
  }
  return std::any_of(handlers.rbegin(), handlers.rend(),
                     [event](ConsoleHandler handler) { return handler(event); });
}

}  // namespace platform
