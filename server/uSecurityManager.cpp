#include "server/uSecurityManager.h"

#include <chrono>
#include <exception>
#include <string>

#include "libs/uEnvelopeLib.h"
#include "libs/uStoreLib.h"
#include "log/uLog.h"
#include "platform/platform.h"
#include "server/uConnectionManager.h"
#include "server/uOuterEnvelope.h"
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
// A batch's bounds: past 64 writes one more flush costs little against them, and 64 full
// records are about 280 KiB of buffers.
constexpr size_t kBatchRecords = 64;
constexpr uint64_t kBatchBytes = 512 * 1024;
// Two batches' worth: the lanes fill one while the worker carries out the other.
constexpr size_t kPooledRecords = 2 * kBatchRecords;
}  // namespace

void WriteEnvelopeNotices() {
  for (const std::string& line : EnvelopeNotices()) WriteLog("Envelope library: " + line);
}

void WriteStoreNotices() {
  for (const std::string& line : StoreNotices()) WriteLog("Store library: " + line);
}

std::unique_ptr<TSecurityRequest> ReceiveRequest(TTPKTServer* server, int32_t client_id,
                                                 const void* data, int32_t size,
                                                 TRequestPool* pool) {
  auto request = pool ? pool->Get() : std::make_unique<TSecurityRequest>();
  ClientIdentity& identity = request->Identity;
  identity.Server = server;
  identity.ClientId = client_id;
  TTPKTClientInfo info;
  server->GetClientInfo(client_id, info);
  if (info.ClientId != -1) {
    identity.Address = CutAddress(info.Address);
    identity.Tag = info.Tag;
  }
  OpenOuterEnvelope(*request, data, size);
  if (request->DecodedData && ConnectionManager) ConnectionManager->NoteActivity(identity);
  return request;
}

TSecurityManager::TSecurityManager()
    : Results(std::make_unique<TResultBuffers[]>(kBatchRecords)), Rights(BlockRights) {
  Batch.reserve(kBatchRecords);
  Items.reserve(kBatchRecords);
  if (ConnectionManagerUsers == 0) ConnectionManager = new TConnectionManager();
  ++ConnectionManagerUsers;
  try {
    Audit = ConfiguredAuditTrail();
    Queue = std::make_unique<TRequestQueue>(MaxQueuedRequests, uint64_t{MaxQueuedKB} * 1024);
    Pool = std::make_unique<TRequestPool>(kPooledRecords);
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
    // Bound only while the thread is stopped: the same library for the whole run.
    const bool defer = StoreDefersWrites();
    Queue->TakeBatch(kTakeTimeoutMs, defer ? kBatchRecords : 1, kBatchBytes, Batch, &flood_over);
    const bool refused = ProcessBatch(defer);
    ReturnMemoryAfterFlood(refused, flood_over);
    FlushRefusalLogs();
    const uint64_t now = platform::MonotonicMs();
    if (now - last_notices_ms_ >= kNoticesEveryMs) {
      last_notices_ms_ = now;
      WriteEnvelopeNotices();
      WriteStoreNotices();
    }
    WriteStatisticsWhenDue();
  }
  const bool defer = StoreDefersWrites();
  while (Queue->TakeBatch(0, defer ? kBatchRecords : 1, kBatchBytes, Batch) > 0) {
    ProcessBatch(defer);
  }
  FlushAllRefusalLogs();
  WriteEnvelopeNotices();
  WriteStoreNotices();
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
  Queue->Append(ReceiveRequest(sender, client_id, data, size, Pool.get()));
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

bool TSecurityManager::ProcessBatch(bool defer) {
  bool refused = false;
  Items.assign(Batch.size(), TBatchItem{});
  for (size_t i = 0; i < Batch.size(); ++i) {
    const TSecurityRequest& request = *Batch[i];
    try {
      if (!ValidateRequest(request)) {
        refused = true;
        DropUnanswered(request.Identity);
        continue;
      }
    } catch (const std::exception&) {
      // One request's failure must not end the worker; the record is released regardless.
      DropUnanswered(request.Identity);
      continue;
    }
    Items[i] = {&request.Identity,
                request.DecodedData.get(),
                request.Peer,
                Rights.Of(request.Identity.Tag),
                &Results[i],
                {},
                true};
  }
  // Nothing of the batch is answered before this returns: its writes' commit and every audit
  // record of it are on the medium by then.
  CarryBatch(Items, Audit.get(), defer);
  for (size_t i = 0; i < Batch.size(); ++i) {
    if (Items[i].Live) Answer(*Batch[i], Items[i].Done);
  }
  Pool->Put(Batch);  // the records go here, outside the queue's lock
  return refused;
}

void TSecurityManager::Answer(const TSecurityRequest& request, const TExecution& done) {
  const ClientIdentity& identity = request.Identity;
  try {
    if (done.Denied) {
      AccessDeniedLog().Refused(
          identity.Address,
          AccessDeniedLine(identity.Tag, done.Access, done.Offset, done.Length, identity.Address));
    }
    Statistics().CountRequest(done);
    // A withheld request: a record is missing, and nobody may learn of it.
    if (done.Withheld || !SendAnswer(request, done)) {
      DropUnanswered(identity);
    } else {
      Statistics().Answered(std::chrono::steady_clock::now() - request.Arrived);
    }
  } catch (const std::exception&) {
    DropUnanswered(identity);
  }
}

void TSecurityManager::DropUnanswered(const ClientIdentity& identity) {
  // Its place among the client's unanswered messages is freed at once: a client refused for
  // a while is not held back behind its refusals.
  identity.Server->ReleaseMessage(identity.ClientId);
}

bool TSecurityManager::SendAnswer(const TSecurityRequest& request, const TExecution& done) {
  if (detached_) return false;  // the transport is stopping: drained requests get no answer
  if (!MakeOuterEnvelope(request, done.Answer, Sealed)) return false;
  return request.Identity.Server->SendToClient(request.Identity.ClientId, Sealed.data(),
                                               static_cast<int32_t>(Sealed.size()));
}
