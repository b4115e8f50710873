#include "server/uConnectionManager.h"

#include <algorithm>
#include <mutex>

#include "server/uSettings.h"
#include "transport/uCrossLib.h"
#include "transport/uTPKTServer.h"

TConnectionManager* ConnectionManager = nullptr;
int32_t ConnectionManagerUsers = 0;

TConnectionManager::TConnectionManager() : wake_(SemaphoreCreate(0)) { Start(); }

TConnectionManager::~TConnectionManager() {
  SemaphoreRelease(wake_);
  WaitFor();
  SemaphoreClose(wake_);
}

void TConnectionManager::AddClient(TTPKTServer* server, int32_t client_id,
                                   const std::string& address, int32_t tag) {
  auto record = std::make_unique<ConnectionRecord>();
  record->Identity.Server = server;
  record->Identity.ClientId = client_id;
  record->Address = CutAddress(address);
  record->Tag = tag;
  record->LastSeen = platform::LocalNowOle();
  record->LastSeenMs = platform::MonotonicMs();
  std::lock_guard<TCriticalSection> guard(clients_lock_);
  clients_.push_back(std::move(record));
}

void TConnectionManager::RemoveClient(TTPKTServer* server, int32_t client_id) {
  ClientIdentity wanted{server, client_id, {}, 0};
  std::lock_guard<TCriticalSection> guard(clients_lock_);
  auto found = std::find_if(clients_.begin(), clients_.end(),
                            [&](const auto& r) { return r->Identity.SameClient(wanted); });
  if (found != clients_.end()) clients_.erase(found);
}

void TConnectionManager::NoteActivity(const ClientIdentity& identity) {
  std::lock_guard<TCriticalSection> guard(clients_lock_);
  for (auto& record : clients_) {
    if (!record->Identity.SameClient(identity)) continue;
    record->LastSeen = platform::LocalNowOle();
    record->LastSeenMs = platform::MonotonicMs();
    return;
  }
}

void TConnectionManager::DisconnectClients(TTPKTServer* server) {
  std::lock_guard<std::mutex> sweep_guard(sweep_lock_);
  std::lock_guard<TCriticalSection> guard(clients_lock_);
  // From the last record to the first; a record goes only after its disconnect call returned,
  // so a failing call leaves it and those not yet visited in the table.
  for (size_t i = clients_.size(); i-- > 0;) {
    if (i >= clients_.size()) continue;  // shortened by a disconnect event on this thread
    ConnectionRecord& record = *clients_[i];
    if (server && record.Identity.Server != server) continue;
    record.Identity.Server->DisconnectClient(record.Identity.ClientId);
    if (i < clients_.size() && clients_[i].get() == &record) clients_.erase(clients_.begin() + i);
  }
}

std::vector<ConnectionRecord> TConnectionManager::Snapshot() {
  std::lock_guard<TCriticalSection> guard(clients_lock_);
  std::vector<ConnectionRecord> copy;
  for (const auto& record : clients_) copy.push_back(*record);
  return copy;
}

void TConnectionManager::Execute() {
  while (!SemaphoreWait(wake_, CheckConnectionsPeriodMs)) Sweep();
  DisconnectClients(nullptr);
}

void TConnectionManager::Sweep() {
  // Collect under the lock, disconnect after it: the transport may report the disconnect on
  // this very thread, and it must not work while the table is locked.
  std::lock_guard<std::mutex> sweep_guard(sweep_lock_);
  std::vector<ClientIdentity> idle;
  {
    std::lock_guard<TCriticalSection> guard(clients_lock_);
    const uint64_t now = platform::MonotonicMs();
    for (const auto& record : clients_) {
      if (now - record->LastSeenMs >= KeepInactiveConnectionMs) idle.push_back(record->Identity);
    }
  }
  for (const auto& identity : idle) {
    // While the worker detaches, the component raises its errors; the record stays and is
    // asked again at the next sweep.
    try {
      identity.Server->DisconnectClient(identity.ClientId);
    } catch (const std::exception&) {
    }
  }
}
