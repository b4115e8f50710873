#pragma once
// Start and stop of the security server as one unit, called by the run loop.
#include <cstdint>

// The steps of the start, each with the number the service manager records for a start that
// failed in it (the service-specific exit code). The numbers are stable and listed for
// administrators in docs/admin.md: add new ones at the end, never renumber.
enum class StartStep : uint32_t {
  kNone = 0,             // started
  kSettings = 1,         // ORL.ini beside the program: missing, or a value it cannot take
  kStoreLibrary = 2,     // the store library (QK) not loaded
  kStoreInitialize = 3,  // the store library loaded but refused to initialise the store
  kEnvelopeLibrary = 4,  // the envelope library (VX) not loaded
  kTransport = 5,        // the request worker and its listening component (library, bind)
  kUnexpected = 6,       // an error raised past the start or the run, or a step unnamed
};

// The step's short name, as docs/admin.md lists it.
constexpr const char* StartStepName(StartStep step) {
  switch (step) {
    case StartStep::kNone: return "none";
    case StartStep::kSettings: return "settings";
    case StartStep::kStoreLibrary: return "store library";
    case StartStep::kStoreInitialize: return "store initialisation";
    case StartStep::kEnvelopeLibrary: return "envelope library";
    case StartStep::kTransport: return "transport";
    case StartStep::kUnexpected: break;
  }
  return "unexpected error";
}

// True when the server runs; on false the stop sequence has already run and logged, and
// `failed` names the step that failed.
bool StartSecurityServer(StartStep& failed);
// Takes down whatever was started; never raises.
void StopSecurityServer();
