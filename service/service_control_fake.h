#pragma once
// A stand-in for the platform's service-side unit (dispatcher, control handler, status, state
// lines) in the service host's unit tests: it defines every function of that unit, so the
// linker takes it instead of the real one, and records what the host tells the manager.
#include <string>
#include <vector>

#include "platform/service_control.h"

namespace fake_scm {

inline constexpr platform::StatusHandle kStatusHandle = 0x5C;

struct Report {
  platform::StatusHandle handle;
  platform::ServiceStatus status;
};

struct Record {
  std::vector<Report> reports;
  std::string handler_name;
  platform::ServiceControlHandler handler = nullptr;
  std::vector<std::string> notices;  // NotifyServiceManager's lines, in order
};

Record& Recorded();
void Reset();
// The states of the recorded reports, in order.
std::vector<uint32_t> ReportedStates();
std::vector<std::string> Notices();

}  // namespace fake_scm
