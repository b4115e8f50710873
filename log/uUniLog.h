#pragma once
// The log that offers every line to a log server first and writes it to its hourly file only
// when the server does not take it. A line that neither takes is counted, and the count goes
// before the next line that is written, so that a gap in the log is never silent.
#include <atomic>
#include <cstdint>
#include <string>

#include "abi/tracelink.h"
#include "log/uLogWriters.h"
#include "platform/platform.h"

class tUniLog : public tTimeSeparatedFileLog {
 public:
  // With an empty parameter the log client library is never loaded. A library that cannot be
  // loaded or lacks an entry point gives a file-only log, silently. The library name is
  // replaceable so that tests can bind stand-ins.
  tUniLog(std::string NamePattern, const std::string& LogServerParameter,
          const std::string& library_name = tracelink_api::kLibraryName);
  ~tUniLog() override;

  bool WriteLine(const std::string& Text) override;
  bool WriteLineTo(const std::string& Text, const std::string& Prefix) override;
  bool WriteText(const std::string& Text) override;
  bool WriteTextTo(const std::string& Text, const std::string& Prefix) override;
  // To the log server alone, time-stamped, the prefix its message id; never to the file.
  bool OfferLine(const std::string& Text, const std::string& Prefix);

 private:
  void BindLogClient(const std::string& parameter, const std::string& library_name);
  void ReleaseLogClient();
  // True when the log server took the line; called outside Lock.
  bool OfferToServer(double time, const std::string& prefix, const std::string& text);
  // To the server, else to the file.
  bool Put(const std::string& text, const std::string& prefix, bool stamped);
  // Put, preceded by the count of lines lost since the last line that was written.
  bool Deliver(const std::string& text, const std::string& prefix, bool stamped);

  platform::LibHandle LibraryHandle = nullptr;
  tracelink_api::InitializeProc DLL_Initialize = nullptr;
  tracelink_api::FinalizeProc DLL_Finalize = nullptr;
  tracelink_api::MessageToLogServerProc DLL_MessageToLogServer = nullptr;
  std::atomic<uint64_t> lost_{0};
};
