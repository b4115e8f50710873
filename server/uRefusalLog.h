#pragma once
// Refusal lines that a flood cannot turn into a flood of the log: per client address and
// window only the first lines are written, the rest are counted and summed up in one line once
// the window has ended. Memory stays bounded: beyond a fixed number of addresses in one window
// the refusals of further addresses share one count. Many addresses together are bounded too:
// per shared window only so many refusal lines and so many summaries are written; a refusal
// beyond that counts in its address's summary, a summary beyond that in one line of its own,
// so every refusal is in exactly one line.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/mutex.h"

// The bounds of all addresses together, per window.
struct TRefusalLimits {
  uint32_t lines = 100;      // refusal lines
  uint32_t summaries = 100;  // summaries of single addresses (and of kOtherAddresses)
};

class TRefusalLog {
 public:
  static constexpr uint32_t kLinesPerWindow = 20;
  static constexpr uint64_t kWindowMs = 10000;  // the summaries' texts say "10 s"
  static constexpr size_t kMaxAddresses = 1024;
  // Stands for the address in the summary of the addresses beyond kMaxAddresses.
  static constexpr const char* kOtherAddresses = "other addresses";

  // The summary line of `unlogged` refusals from `who` (an address or kOtherAddresses).
  using SummaryText = std::string (*)(const std::string& who, uint64_t unlogged);
  using Clock = std::function<uint64_t()>;  // milliseconds, never going back
  using Writer = std::function<void(const std::string& line)>;

  // By default on the platform's monotonic clock, into the process-wide log.
  explicit TRefusalLog(SummaryText summary, Clock clock = {}, Writer writer = {},
                       TRefusalLimits limits = {});
  TRefusalLog(const TRefusalLog&) = delete;
  TRefusalLog& operator=(const TRefusalLog&) = delete;

  // Counts one refusal from the address and writes its line while the address's window has
  // lines left; a window that has ended is summed up first. Safe from any thread.
  void Refused(const std::string& address, const std::string& line);
  // Writes the summaries of the windows that have ended; costs one clock reading when none has.
  void Flush();
  // At stop: also sums up the windows still running, so that no count is left unwritten.
  void FlushAll();
  // From the next refusal or summary on.
  void SetLimits(TRefusalLimits limits);

 private:
  struct Window {
    uint64_t ends = 0;
    uint32_t logged = 0;
    uint64_t unlogged = 0;
  };
  // What all addresses used of their bounds in the window that began first.
  struct Shared {
    uint64_t ends = 0;
    uint32_t lines = 0, summaries = 0;
    uint64_t folded = 0;  // refusals of summaries not written
    // Whose summaries those were: the addresses of windows ended within this one (at most
    // kMaxAddresses were open at once) and, at stop, of those still open.
    std::unordered_set<std::string> folded_from;
  };

  // Moves the summaries of windows ended by `now` (or all, with `all`) into `lines`.
  void CollectLocked(uint64_t now, bool all, std::vector<std::string>& lines) REQUIRES(lock_);
  void SumUpLocked(const std::string& who, Window& window, uint64_t now,
                   std::vector<std::string>& lines) REQUIRES(lock_);
  Shared& SharedLocked(uint64_t now) REQUIRES(lock_);
  void SumUpSharedLocked(std::vector<std::string>& lines) REQUIRES(lock_);
  void UpdateDueLocked() REQUIRES(lock_);
  void Write(const std::vector<std::string>& lines);

  const SummaryText summary_;
  const Clock clock_;
  const Writer writer_;
  TRefusalLimits limits_ GUARDED_BY(lock_);

  TMutex lock_;
  std::unordered_map<std::string, Window> windows_ GUARDED_BY(lock_);
  // Window ends and addresses, oldest first.
  std::deque<std::pair<uint64_t, std::string>> opened_ GUARDED_BY(lock_);
  std::optional<Window> other_ GUARDED_BY(lock_);  // the shared window of untracked addresses
  std::optional<Shared> shared_ GUARDED_BY(lock_);
  // The end of the earliest window still open, read without the lock by Flush.
  std::atomic<uint64_t> due_{UINT64_MAX};
};

// The summary lines of each kind of refusal.
std::string BadRequestSummary(const std::string& who, uint64_t unlogged);
std::string ConnectionRefusalSummary(const std::string& who, uint64_t unlogged);
std::string AccessDeniedSummary(const std::string& who, uint64_t unlogged);
std::string AuditFailureSummary(const std::string& who, uint64_t unlogged);

// Each kind of refusal, process-wide; their counts are also written when the log closes.
TRefusalLog& BadRequestLog();
TRefusalLog& ConnectionRefusalLog();
// Requests beyond the rights of the client's class.
TRefusalLog& AccessDeniedLog();
// Requests left unanswered because their audit record could not be written.
TRefusalLog& AuditFailureLog();
// The bounds of all addresses together, for all of them.
void SetRefusalLimits(TRefusalLimits limits);
// Flush / FlushAll of all of them.
void FlushRefusalLogs();
void FlushAllRefusalLogs();

// "a.b.c.d" of an IPv4 address given as a<<24|b<<16|c<<8|d.
std::string Ipv4Text(uint32_t address);

// What the transport's notify callback tells: a refused connection (its line goes through the
// refusal log under `address`) or a line of its own. None for a notice the service does not
// know.
struct TransportNotice {
  bool refusal = false;
  std::string address;  // refusals only
  std::string line;
};
std::optional<TransportNotice> TranslateTransportNotice(int32_t value1, int32_t value2);

// Logs a notice of the transport; never raises (it runs on a transport thread).
void ReportTransportNotice(int32_t value1, int32_t value2, TRefusalLog& refusals,
                           const TRefusalLog::Writer& write) noexcept;
void ReportTransportNotice(int32_t value1, int32_t value2) noexcept;
