#include "server/uSecurityManager.h"

#include <exception>
#include <string>

#include "libs/uEnvelopeLib.h"
#include "log/uLog.h"
#include "server/uConnectionManager.h"
#include "server/uRequestProtocol.h"
#include "server/uRequestQueue.h"
#include "server/uSettings.h"
#include "transport/uTPKTServer.h"

using namespace std::placeholders;

namespace {
constexpr uint32_t kTakeTimeoutMs = 500;
constexpr uint8_t kEncode = 1;
}  // namespace

TSecurityManager::TSecurityManager() {
  if (ConnectionManagerUsers == 0) ConnectionManager = new TConnectionManager();
  ++ConnectionManagerUsers;
  try {
    Queue = std::make_unique<TRequestQueue>();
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
  Server->OnClientNotify = [](TTPKTServer*, int32_t, int32_t, int32_t) {};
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
  Terminate();
  if (!Server) return;
  Server->ClearEvents();
  ConnectionManager->DisconnectClients(Server.get());
  // The inactive component is kept until the thread has drained; it sends nothing more.
  Server->SetActive(false);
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
  while (!Terminated()) ProcessRequest(Queue->Take(kTakeTimeoutMs));
  while (auto request = Queue->Take(0)) ProcessRequest(std::move(request));
}

void TSecurityManager::HandleConnect(TTPKTServer* sender, int32_t client_id,
                                     const std::string& address, int32_t tag) {
  ConnectionManager->AddClient(sender, client_id, address, tag);
}

void TSecurityManager::HandleDisconnect(TTPKTServer* sender, int32_t client_id,
                                        const std::string&, int32_t) {
  ConnectionManager->RemoveClient(sender, client_id);
}

void TSecurityManager::HandleData(TTPKTServer* sender, int32_t client_id, const void* data,
                                  int32_t size) {
  // One worker answers everyone in turn: a client that keeps more requests in flight than
  // that only piles them up in memory. The transport hands out no further message of a
  // client it was asked to disconnect.
  if (MaxWaitingRequests > 0 && Queue->Waiting(sender, client_id) >= MaxWaitingRequests) {
    TTPKTClientInfo info;
    sender->GetClientInfo(client_id, info);
    WriteLog("Client " + info.Address + " disconnected: more than " +
             std::to_string(MaxWaitingRequests) + " requests waiting");
    sender->DisconnectClient(client_id);
    return;
  }
  Queue->Append(std::make_unique<TSecurityRequest>(sender, client_id, data, size));
}

void TSecurityManager::HandleError(TTPKTServer*, uint8_t, const std::string&, int32_t& code) {
  code = 0;
}

void TSecurityManager::ProcessRequest(std::unique_ptr<TSecurityRequest> request) {
  if (!request) return;
  try {
    if (!ValidateRequest(*request)) return;
    auto answer = Executor.Execute(request->DecodedData.get());
    SendAnswer(request->Identity, answer.data(), static_cast<uint16_t>(answer.size()));
  } catch (const std::exception&) {
    // One request's failure must not end the worker; the record is released regardless.
  }
}

bool TSecurityManager::SendAnswer(const ClientIdentity& identity, const uint8_t* answer,
                                  uint16_t size) {
  if (detached_) return false;  // the transport is stopping: drained requests get no answer
  const int32_t type = int32_t{identity.Tag} + layout::kOuterEnvelopeBase;
  uint16_t encoded_length = 0;
  if (EnvelopeData(type, kEncode, answer, size, nullptr, &encoded_length) != 8) return false;
  auto encoded = std::make_unique<uint8_t[]>(encoded_length);
  if (EnvelopeData(type, kEncode, answer, size, encoded.get(), &encoded_length) != 0) return false;
  return identity.Server->SendToClient(identity.ClientId, encoded.get(), encoded_length);
}
