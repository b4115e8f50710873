#include "service/service_control_fake.h"

#include <mutex>

#include "platform/platform.h"

namespace fake_scm {
namespace {
std::mutex reports_lock;  // status reports come from the loop and from control threads
}  // namespace

// The reference is handed out unlocked, so read reports through it only when no other thread can
// still add one.
Record& Recorded() {
  static Record record;
  return record;
}

void Reset() {
  std::lock_guard lock(reports_lock);
  Recorded() = Record{};
}

std::vector<std::string> Notices() {
  std::lock_guard lock(reports_lock);
  return Recorded().notices;
}

std::vector<uint32_t> ReportedStates() {
  std::lock_guard lock(reports_lock);
  std::vector<uint32_t> states;
  for (const Report& report : Recorded().reports) states.push_back(report.status.current_state);
  return states;
}

}  // namespace fake_scm

namespace platform {

// Fails without calling the service main; tests call ServiceMain directly.
bool RunServiceDispatcher(const std::string&, ServiceMainFunction) {
  SetLastError(NotSupportedError());
  return false;
}

StatusHandle RegisterControlHandler(const std::string& name, ServiceControlHandler handler) {
  fake_scm::Recorded().handler_name = name;
  fake_scm::Recorded().handler = handler;
  return fake_scm::kStatusHandle;
}

bool SetServiceStatus(StatusHandle handle, const ServiceStatus& status) {
  std::lock_guard lock(fake_scm::reports_lock);
  fake_scm::Recorded().reports.push_back({handle, status});
  return true;
}

void NotifyServiceManager(const std::string& state) {
  std::lock_guard lock(fake_scm::reports_lock);
  fake_scm::Recorded().notices.push_back(state);
}

}  // namespace platform
