// This unit holds a Russian message: it is compiled to Windows-1251.
#include "server/uSecurityServer.h"

#include <exception>
#include <memory>
#include <string>

#include "libs/uEnvelopeLib.h"
#include "libs/uStoreLib.h"
#include "log/uLog.h"
#include "platform/exception.h"
#include "server/uRefusalLog.h"
#include "server/uSecurityManager.h"
#include "server/uSettings.h"

namespace {
// Null unless a worker was fully constructed: when its constructor raises, the assignment is never
// reached.
TSecurityManager* SecurityManager = nullptr;
}  // namespace

bool StartSecurityServer(StartStep& failed) {
  // The step under way, for the service manager's record when it raises.
  StartStep step = StartStep::kSettings;
  try {
    ReadSettings();
    SetRefusalLimits({RefusalLines, RefusalLines});
    step = StartStep::kStoreLibrary;
    LoadStoreLibrary(qk_api::kLibraryName);
    step = StartStep::kStoreInitialize;
    const int32_t code = StoreInitialize(StoreType);
    // Why the store cannot be opened, in the library's words (a database's message).
    WriteStoreNotices();
    if (code != 0) throw Exception("Ошибка инициализации QK.dll: " + StoreErrorText(code));
    step = StartStep::kEnvelopeLibrary;
    LoadEnvelopeLibrary();
    // Loads the library's settings and state now, and says what it found.
    WriteEnvelopeNotices();
    step = StartStep::kTransport;
    SecurityManager = new TSecurityManager();
    WriteLog("START Security Server. ");
    return true;
  } catch (const std::exception& error) {
    WriteLog(std::string("Error start Security Server: ") + error.what());
    failed = step;
    StopSecurityServer();
    return false;
  }
}

void StopSecurityServer() {
  try {
    if (SecurityManager) {
      // Ownership moves to this local before Close, so the worker is deleted even if Close raises,
      // and a second stop finds null.
      std::unique_ptr<TSecurityManager> worker(SecurityManager);
      SecurityManager = nullptr;
      worker->Close();
    }
    // The libraries go after Close has ended the worker thread, which encodes its answers through
    // the envelope library.
    StoreFinalize();
    FreeStoreLibrary();
    FreeEnvelopeLibrary();
    WriteLog("STOP Security Server: ");
  } catch (const std::exception& error) {
    WriteLog(std::string("Error stop Security Server: ") + error.what());
  }
}
