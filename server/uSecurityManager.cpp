#include "server/uSecurityManager.h"

#include <chrono>
#include <exception>
#include <string>

#include "libs/uEnvelopeLib.h"
#include "log/uLog.h"
#include "platform/platform.h"
#include "server/uConnectionManager.h"
#include "server/uRefusalLog.h"
#include "server/uRequestProtocol.h"
#include "server/uRequestQueue.h"
#include "server/uSettings.h"
#include "server/uStatistics.h"
#include "transport/uTPKTServer.h"

using namespace std::placeholders;

namespace {
constexpr uint32_t kTakeTimeoutMs = 500;
constexpr uint64_t kNoticesEveryMs = 1000;
}  // namespace

void WriteEnvelopeNotices() {
  for (const std::string& line : EnvelopeNotices()) WriteLog("Envelope library: " + line);
}

TSecurityManager::TSecurityManager() : Rights(BlockRights) {
  if (ConnectionManagerUsers == 0) ConnectionManager = new TConnectionManager();
  ++ConnectionManagerUsers;
  try {
    Audit = ConfiguredAuditTrail();
    Queue = std::make_unique<TRequestQueue>(MaxQueuedRequests, uint64_t{MaxQueuedKB} * 1024);
    BeginStatistics();
    SetUpServer();
  } catch (...) {
    // The thread never ran: take the rest apart without waiting for it.
    Release();
    throw;
  }
  Start();
}

TSecurityManager::~TSecurityManager() {
  try {
    Close();
  } catch (const std::exception&) {
  }
}

void TSecurityManager::Close() {
  if (closed_) return;
  closed_ = true;
  std::exception_ptr error;
  try {
    DetachServer();
  } catch (...) {
    error = std::current_exception();
  }
  Release();
  if (error) std::rethrow_exception(error);
}

void TSecurityManager::SetUpServer() {
  Server = std::make_unique<TTPKTServer>();
  Server->OnConnect = std::bind(&TSecurityManager::HandleConnect, this, _1, _2, _3, _4);
  Server->OnDisconnect = std::bind(&TSecurityManager::HandleDisconnect, this, _1, _2, _3, _4);
  Server->OnData = std::bind(&TSecurityManager::HandleData, this, _1, _2, _3, _4);
  Server->OnClientNotify = std::bind(&TSecurityManager::HandleNotify, this, _1, _2, _3, _4);
  Server->SetLocalAddress(LocalIP);
  Server->SetPort(LocalPort);
  Server->SetNoTPKT(false);
  Server->SetLayer("");
  Server->SetActive(true);
  // Only now: a failed start must raise out of the constructor.
  Server->OnError = std::bind(&TSecurityManager::HandleError, this, _1, _2, _3, _4);
}

void TSecurityManager::DetachServer() {
  detached_ = true;
  // The stop below waits for every callback, also one waiting for room in the queue.
  if (Queue) Queue->StopWaiting();
  if (!Server) return;
  Server->ClearEvents();
  ConnectionManager->DisconnectClients(Server.get());
  // The inactive component is kept until the thread has drained; it sends nothing more.
  Server->SetActive(false);
  // Only now that nothing more arrives: the worker's last round then finds every record.
  Terminate();
}

void TSecurityManager::Release() {
  Terminate();
  WaitFor();
  Server.reset();
  Queue.reset();
  if (--ConnectionManagerUsers == 0) {
    ConnectionManager->Terminate();
    delete ConnectionManager;
    ConnectionManager = nullptr;
  }
}

void TSecurityManager::Execute() {
  while (!Terminated()) {
    bool flood_over = false;
    const bool refused = ProcessRequest(Queue->Take(kTakeTimeoutMs, &flood_over));
    ReturnMemoryAfterFlood(refused, flood_over);
    FlushRefusalLogs();
    const uint64_t now = platform::MonotonicMs();
    if (now - last_notices_ms_ >= kNoticesEveryMs) {
      last_notices_ms_ = now;
      WriteEnvelopeNotices();
    }
    WriteStatisticsWhenDue();
  }
  while (auto request = Queue->Take(0)) ProcessRequest(std::move(request));
  FlushAllRefusalLogs();
  WriteEnvelopeNotices();
  WriteStatisticsAtStop();
}

void TSecurityManager::HandleConnect(TTPKTServer* sender, int32_t client_id,
                                     const std::string& address, int32_t tag) {
  ConnectionManager->AddClient(sender, client_id, address, tag);
}

void TSecurityManager::HandleDisconnect(TTPKTServer* sender, int32_t client_id,
                                        const std::string& text, int32_t) {
  ConnectionManager->RemoveClient(sender, client_id);
  // A peer that closes after sending still has its requests carried out; a connection the
  // server cut off (bad framing, stop, sweep) has not.
  if (text != tpkt_api::kReasonClosedByPeer && text != tpkt_api::kReasonConnectionLost) {
    Queue->Remove(sender, client_id);
  }
  Memory.Disconnected();
}

void TSecurityManager::HandleData(TTPKTServer* sender, int32_t client_id, const void* data,
                                  int32_t size) {
  Queue->Append(std::make_unique<TSecurityRequest>(sender, client_id, data, size));
}

void TSecurityManager::HandleNotify(TTPKTServer*, int32_t, int32_t value1, int32_t value2) {
  ReportTransportNotice(value1, value2);
}

void TSecurityManager::HandleError(TTPKTServer*, uint8_t, const std::string&, int32_t& code) {
  code = 0;
}

void TSecurityManager::ReturnMemoryAfterFlood(bool refused, bool flood_over) {
  if (Memory.Due(platform::MonotonicMs(), refused, flood_over)) platform::ReturnFreeMemory();
}

bool TSecurityManager::ProcessRequest(std::unique_ptr<TSecurityRequest> request) {
  if (!request) return false;
  const ClientIdentity& identity = request->Identity;
  try {
    if (!ValidateRequest(*request)) {
      DropUnanswered(identity);
      return true;
    }
    const TExecution done =
        CarryAudited(Executor, Audit.get(), identity, request->DecodedData.get(),
                     Rights.Of(identity.Tag), request->Peer);
    Statistics().CountRequest(done);
    if (done.Denied) {
      AccessDeniedLog().Refused(
          identity.Address,
          AccessDeniedLine(identity.Tag, done.Access, done.Offset, done.Length, identity.Address));
    }
    if (done.Withheld) {  // a record is missing: nobody may learn of the request
      DropUnanswered(identity);
      return false;
    }
    if (SendAnswer(identity, request->Peer, done.Answer.data(),
                   static_cast<uint16_t>(done.Answer.size()))) {
      Statistics().Answered(std::chrono::steady_clock::now() - request->Arrived);
    } else {
      DropUnanswered(identity);
    }
  } catch (const std::exception&) {
    // One request's failure must not end the worker; the record is released regardless.
    DropUnanswered(identity);
  }
  return false;
}

void TSecurityManager::DropUnanswered(const ClientIdentity& identity) {
  // Its place among the client's unanswered messages is freed at once: a client refused for
  // a while is not held back behind its refusals.
  identity.Server->ReleaseMessage(identity.ClientId);
}

bool TSecurityManager::SendAnswer(const ClientIdentity& identity, uint32_t peer,
                                  const uint8_t* answer, uint16_t size) {
  if (detached_) return false;  // the transport is stopping: drained requests get no answer
  const int32_t type = int32_t{identity.Tag} + layout::kOuterEnvelopeBase;
  std::unique_ptr<uint8_t[]> encoded;
  uint16_t encoded_length = 0;
  const int32_t code = vx_api::TwoPass(
      [&](void* out, uint16_t* length) {
        return EnvelopeDataPeer(type, vx_api::kEncode, &peer, answer, size, out, length);
      },
      [&encoded](uint16_t needed) {
        encoded = std::make_unique<uint8_t[]>(needed);
        return encoded.get();
      },
      &encoded_length);
  if (code != 0 || !encoded) return false;  // no place made: the sizing call answered
  return identity.Server->SendToClient(identity.ClientId, encoded.get(), encoded_length);
}
