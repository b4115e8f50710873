/*
 * Sends each written line through Deliver, which first reports earlier losses and then hands the
 * line to Put, which asks the server and falls back to the file. OfferLine goes round this path,
 * so a line refused there is not counted as lost. The client library is bound in the constructor
 * and released in the destructor; in between, lost_ is the only member of this class that changes.
 */
#include "log/uUniLog.h"

#include "binding/uLibraryLoader.h"
#include "log/uLog.h"

tUniLog::tUniLog(std::string NamePattern, const std::string& LogServerParameter,
                 const std::string& library_name)
    : tTimeSeparatedFileLog(std::move(NamePattern)) {
  if (!LogServerParameter.empty()) BindLogClient(LogServerParameter, library_name);
}

tUniLog::~tUniLog() { ReleaseLogClient(); }

void tUniLog::BindLogClient(const std::string& parameter, const std::string& library_name) {
  // Here a library that cannot be bound is no error: the log is then file-only.
  platform::LibHandle lib = TryLoadLib(library_name);
  if (!lib) return;
  using namespace tracelink_api;
  const auto initialize = FindLibEntry<InitializeProc>(lib, kInitializeEntry);
  const auto finalize = FindLibEntry<FinalizeProc>(lib, kFinalizeEntry);
  const auto message = FindLibEntry<MessageToLogServerProc>(lib, kMessageToLogServerEntry);
  // The members are set only once all three entries are found, so a non-null LibraryHandle means
  // that every pointer is usable; ReleaseLogClient relies on this.
  if (!initialize || !finalize || !message) {
    FreeLib(lib);
    return;
  }
  LibraryHandle = lib;
  DLL_Initialize = initialize;
  DLL_Finalize = finalize;
  DLL_MessageToLogServer = message;
  try {
    // Its answer does not matter: a server that is not there yet refuses lines later.
    DLL_Initialize(parameter.c_str(), tracelink_api::kServerTimeoutMs);
  } catch (...) {
    // BindLogClient runs in the constructor, and the destructor is not run for an object whose
    // constructor throws, so the library must be released here.
    ReleaseLogClient();
    throw;
  }
}

void tUniLog::ReleaseLogClient() {
  if (!LibraryHandle) return;
  DLL_Finalize();
  FreeLib(LibraryHandle);
  LibraryHandle = nullptr;
  DLL_Initialize = nullptr;
  DLL_Finalize = nullptr;
  DLL_MessageToLogServer = nullptr;
}

bool tUniLog::OfferToServer(double time, const std::string& prefix, const std::string& text) {
  return DLL_MessageToLogServer &&
         tracelink_api::IsTrue(DLL_MessageToLogServer(
             time, AppFileName.c_str(), ModuleFileName.c_str(), prefix.c_str(), text.c_str()));
}

bool tUniLog::Put(const std::string& text, const std::string& prefix, bool stamped) {
  if (stamped) {
    // The calls name tFileLog to bypass virtual dispatch; a plain WriteLineTo would come back to
    // Deliver and recurse.
    return OfferToServer(platform::LocalNowOle(), prefix, text) ||
           tFileLog::WriteLineTo(text, prefix);
  }
  return OfferToServer(0.0, prefix, text) || tFileLog::WriteTextTo(text, prefix);
}

bool tUniLog::Deliver(const std::string& text, const std::string& prefix, bool stamped) {
  // Taken whole, so that two threads never report the same lost lines.
  uint64_t lost = lost_.load(std::memory_order_relaxed) ? lost_.exchange(0) : 0;
  try {
    if (lost > 0) {
      if (!Put("Log: " + std::to_string(lost) + " lines lost", prefix, stamped)) {
        // With 3 lines lost, a failed report puts back 4: this line is given up untried and
        // counted too.
        lost_ += lost + 1;
        return false;
      }
      // Already reported, so an exception from the Put below must count this line alone.
      lost = 0;
    }
    if (Put(text, prefix, stamped)) return true;
  } catch (...) {
    lost_ += lost + 1;
    throw;
  }
  ++lost_;
  return false;
}

bool tUniLog::WriteLine(const std::string& Text) { return Deliver(Text, "", true); }

bool tUniLog::WriteLineTo(const std::string& Text, const std::string& Prefix) {
  return Deliver(Text, Prefix, true);
}

bool tUniLog::WriteText(const std::string& Text) { return Deliver(Text, "", false); }

bool tUniLog::WriteTextTo(const std::string& Text, const std::string& Prefix) {
  return Deliver(Text, Prefix, false);
}

bool tUniLog::OfferLine(const std::string& Text, const std::string& Prefix) {
  return OfferToServer(platform::LocalNowOle(), Prefix, Text);
}
