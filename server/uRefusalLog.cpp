#include "server/uRefusalLog.h"

#include <array>

#include "abi/tpkt.h"
#include "log/uLog.h"
#include "platform/platform.h"
#include "server/uStatistics.h"

TRefusalLog::TRefusalLog(SummaryText summary, Clock clock, Writer writer, TRefusalLimits limits)
    : summary_(summary),
      clock_(clock ? std::move(clock) : Clock(&platform::MonotonicMs)),
      writer_(writer ? std::move(writer) : Writer([](const std::string& line) { WriteLog(line); })),
      limits_(limits) {}

void TRefusalLog::Refused(const std::string& address, const std::string& line) {
  std::vector<std::string> lines;
  {
    TMutexLock guard(lock_);
    // Read under the lock: windows then open in the order of their ends.
    const uint64_t now = clock_();
    CollectLocked(now, false, lines);
    Window* window = nullptr;
    if (auto found = windows_.find(address); found != windows_.end()) {
      window = &found->second;
    } else if (windows_.size() < kMaxAddresses) {
      window = &windows_[address];
      window->ends = now + kWindowMs;
      opened_.emplace_back(window->ends, address);
    } else {
      if (!other_) other_ = Window{now + kWindowMs, 0, 0};
      window = &*other_;
    }
    Shared& shared = SharedLocked(now);
    if (window->logged < kLinesPerWindow && shared.lines < limits_.lines) {
      ++window->logged;
      ++shared.lines;
      lines.push_back(line);
    } else {
      ++window->unlogged;
    }
    UpdateDueLocked();
  }
  Write(lines);
}

void TRefusalLog::Flush() {
  if (clock_() < due_.load(std::memory_order_acquire)) return;
  std::vector<std::string> lines;
  {
    TMutexLock guard(lock_);
    CollectLocked(clock_(), false, lines);
    UpdateDueLocked();
  }
  Write(lines);
}

void TRefusalLog::FlushAll() {
  std::vector<std::string> lines;
  {
    TMutexLock guard(lock_);
    CollectLocked(clock_(), true, lines);
    UpdateDueLocked();
  }
  Write(lines);
}

void TRefusalLog::SetLimits(TRefusalLimits limits) {
  TMutexLock guard(lock_);
  limits_ = limits;
}

void TRefusalLog::CollectLocked(uint64_t now, bool all, std::vector<std::string>& lines) {
  // The shared window ends first: the summaries due now count against the next one.
  if (shared_ && shared_->ends <= now) {
    SumUpSharedLocked(lines);
    shared_.reset();
  }
  while (!opened_.empty() && opened_.front().first <= now) {
    auto window = windows_.find(opened_.front().second);
    SumUpLocked(window->first, window->second, now, lines);
    windows_.erase(window);
    opened_.pop_front();
  }
  // A running window keeps its lines used: the summing up at stop opens no new allowance.
  if (all) {
    for (const auto& [ends, address] : opened_) SumUpLocked(address, windows_[address], now, lines);
  }
  if (other_ && (all || other_->ends <= now)) {
    SumUpLocked(kOtherAddresses, *other_, now, lines);
    if (other_->ends <= now) other_.reset();
  }
  if (all) SumUpSharedLocked(lines);
}

void TRefusalLog::SumUpLocked(const std::string& who, Window& window, uint64_t now,
                              std::vector<std::string>& lines) {
  if (window.unlogged == 0) return;
  Shared& shared = SharedLocked(now);
  if (shared.summaries < limits_.summaries) {
    ++shared.summaries;
    lines.push_back(summary_(who, window.unlogged));
  } else {
    shared.folded += window.unlogged;
    shared.folded_from.insert(who);
  }
  window.unlogged = 0;
}

TRefusalLog::Shared& TRefusalLog::SharedLocked(uint64_t now) {
  if (!shared_) {
    Shared fresh;
    fresh.ends = now + kWindowMs;
    shared_ = std::move(fresh);
  }
  return *shared_;
}

void TRefusalLog::SumUpSharedLocked(std::vector<std::string>& lines) {
  if (!shared_ || shared_->folded == 0) return;
  const size_t n = shared_->folded_from.size();
  lines.push_back(summary_(std::to_string(n) + (n == 1 ? " more address" : " more addresses"),
                           shared_->folded));
  shared_->folded = 0;
  shared_->folded_from.clear();
}

void TRefusalLog::UpdateDueLocked() {
  uint64_t due = opened_.empty() ? UINT64_MAX : opened_.front().first;
  if (other_ && other_->ends < due) due = other_->ends;
  if (shared_ && shared_->ends < due) due = shared_->ends;
  due_.store(due, std::memory_order_release);
}

void TRefusalLog::Write(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) writer_(line);
}

std::string BadRequestSummary(const std::string& who, uint64_t unlogged) {
  return "Bad Requests from " + who + ": " + std::to_string(unlogged) +
         " more in the last 10 s not logged";
}

std::string ConnectionRefusalSummary(const std::string& who, uint64_t unlogged) {
  return "Connections from " + who + " refused: " + std::to_string(unlogged) +
         " more in the last 10 s not logged";
}

std::string AccessDeniedSummary(const std::string& who, uint64_t unlogged) {
  return "Access denied to " + who + ": " + std::to_string(unlogged) +
         " more in the last 10 s not logged";
}

std::string AuditFailureSummary(const std::string& who, uint64_t unlogged) {
  return "Audit records not written for " + who + ": " + std::to_string(unlogged) +
         " more in the last 10 s not logged";
}

namespace {

struct ProcessRefusalLogs {
  // Registering in the constructor means that the first use of one of the logs arranges the final
  // flush for all four.
  ProcessRefusalLogs() { AtLogClose(&FlushAllRefusalLogs); }
  TRefusalLog bad_requests{&BadRequestSummary};
  TRefusalLog connections{&ConnectionRefusalSummary};
  TRefusalLog access_denied{&AccessDeniedSummary};
  TRefusalLog audit_failures{&AuditFailureSummary};
};

ProcessRefusalLogs& Logs() {
  static ProcessRefusalLogs logs;
  return logs;
}

// Every kind of refusal log, for what is done to all of them.
std::array<TRefusalLog*, 4> AllRefusalLogs() {
  ProcessRefusalLogs& logs = Logs();
  return {&logs.bad_requests, &logs.connections, &logs.access_denied, &logs.audit_failures};
}

}  // namespace

TRefusalLog& BadRequestLog() { return Logs().bad_requests; }
TRefusalLog& ConnectionRefusalLog() { return Logs().connections; }
TRefusalLog& AccessDeniedLog() { return Logs().access_denied; }
TRefusalLog& AuditFailureLog() { return Logs().audit_failures; }

void SetRefusalLimits(TRefusalLimits limits) {
  for (TRefusalLog* log : AllRefusalLogs()) log->SetLimits(limits);
}

void FlushRefusalLogs() {
  for (TRefusalLog* log : AllRefusalLogs()) log->Flush();
}

void FlushAllRefusalLogs() {
  for (TRefusalLog* log : AllRefusalLogs()) log->FlushAll();
}

std::string Ipv4Text(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// The meaning of value2 depends on value1: the peer's address for a refusal, the new limit for a
// lowered maximum.
std::optional<TransportNotice> TranslateTransportNotice(int32_t value1, int32_t value2) {
  const char* why = nullptr;
  switch (value1) {
    case tpkt_api::kNoticeRefusedAtLimit: why = "connection limit reached"; break;
    case tpkt_api::kNoticeRefusedNotAllowed: why = "address not allowed"; break;
    case tpkt_api::kNoticeRefusedPerAddress: why = "too many connections from this address"; break;
    case tpkt_api::kNoticeConnectionsLowered:
      return TransportNotice{false, "",
                             "Transport: MaxConnections lowered to " + std::to_string(value2) +
                                 " to fit the open-file limit"};
    default: return std::nullopt;
  }
  TransportNotice notice{true, Ipv4Text(static_cast<uint32_t>(value2)), ""};
  notice.line = "Connection from " + notice.address + " refused: " + why;
  return notice;
}

void ReportTransportNotice(int32_t value1, int32_t value2, TRefusalLog& refusals,
                           const TRefusalLog::Writer& write) noexcept {
  try {
    const auto notice = TranslateTransportNotice(value1, value2);
    if (!notice) return;
    if (notice->refusal) {
      Statistics().Count(TCount::kConnectionsRefused);
      refusals.Refused(notice->address, notice->line);
    } else {
      write(notice->line);
    }
  } catch (...) {
    // Out of memory at worst: the notice is dropped, the transport thread goes on.
  }
}

void ReportTransportNotice(int32_t value1, int32_t value2) noexcept {
  // This guard covers building the logs on first use and the writer argument, both of which happen
  // before the called function enters its own try. An exception leaving a noexcept function would
  // end the process.
  try {
    ReportTransportNotice(value1, value2, ConnectionRefusalLog(),
                          [](const std::string& line) { WriteLog(line); });
  } catch (...) {
  }
}
