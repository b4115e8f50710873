#include "server/uConnectionManager.h"

#include <algorithm>
#include <cstdint>

#include "server/uSettings.h"
#include "server/uStatistics.h"
#include "transport/uTPKTServer.h"

TConnectionManager* ConnectionManager = nullptr;
int32_t ConnectionManagerUsers = 0;

// The count is never near its limit: only the destructor releases it, once.
TConnectionManager::TConnectionManager() : wake_(platform::MakeSemaphore(0, INT32_MAX)) { Start(); }

TConnectionManager::~TConnectionManager() {
  platform::ReleaseSemaphore(wake_);
  WaitFor();
  platform::CloseSemaphore(wake_);
}

void TConnectionManager::AddClient(TTPKTServer* server, int32_t client_id,
                                   const std::string& address, int32_t tag) {
  auto record = std::make_unique<ConnectionRecord>();
  record->Identity.Server = server;
  record->Identity.ClientId = client_id;
  record->Address = CutAddress(address);
  record->Tag = tag;
  record->LastSeenMs = platform::MonotonicMs();
  TCriticalSectionLock guard(clients_lock_);
  // An id already there keeps pointing at its older record.
  index_.emplace(KeyOf(record->Identity), record.get());
  clients_.push_back(std::move(record));
  Statistics().ConnectionOpened();
}

void TConnectionManager::EraseLocked(size_t index) {
  const ConnectionRecord* gone = clients_[index].get();
  const Key key = KeyOf(gone->Identity);
  clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
  Statistics().ConnectionClosed();
  auto indexed = index_.find(key);
  if (indexed == index_.end() || indexed->second != gone) return;
  index_.erase(indexed);
  // Another record of the same id, from a connection reported before this one's end.
  for (const auto& record : clients_) {
    if (KeyOf(record->Identity) == key) {
      index_.emplace(key, record.get());
      return;
    }
  }
}

void TConnectionManager::RemoveClient(TTPKTServer* server, int32_t client_id) {
  TCriticalSectionLock guard(clients_lock_);
  auto indexed = index_.find(Key{server, client_id});
  if (indexed == index_.end()) return;
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (clients_[i].get() == indexed->second) return EraseLocked(i);
  }
}

void TConnectionManager::NoteActivity(const ClientIdentity& identity) {
  TCriticalSectionLock guard(clients_lock_);
  auto indexed = index_.find(KeyOf(identity));
  if (indexed == index_.end()) return;
  indexed->second->LastSeenMs = platform::MonotonicMs();
}

void TConnectionManager::DisconnectClients(TTPKTServer* server) {
  TMutexLock sweep_guard(sweep_lock_);
  TCriticalSectionLock guard(clients_lock_);
  // From the last record to the first; a record goes only after its disconnect call returned,
  // so a failing call leaves it and those not yet visited in the table.
  for (size_t i = clients_.size(); i-- > 0;) {
    if (i >= clients_.size()) continue;  // shortened by a disconnect event on this thread
    ConnectionRecord& record = *clients_[i];
    if (server && record.Identity.Server != server) continue;
    record.Identity.Server->DisconnectClient(record.Identity.ClientId);
    if (i < clients_.size() && clients_[i].get() == &record) EraseLocked(i);
  }
}

std::vector<ConnectionRecord> TConnectionManager::Snapshot() {
  TCriticalSectionLock guard(clients_lock_);
  std::vector<ConnectionRecord> copy;
  for (const auto& record : clients_) copy.push_back(*record);
  return copy;
}

void TConnectionManager::Execute() {
  while (!platform::WaitSemaphore(wake_, CheckConnectionsPeriodMs)) Sweep();
  DisconnectClients(nullptr);
}

void TConnectionManager::Sweep() {
  // Collect under the lock, disconnect after it: the transport may report the disconnect on
  // this very thread, and it must not work while the table is locked.
  TMutexLock sweep_guard(sweep_lock_);
  std::vector<ClientIdentity> idle;
  {
    TCriticalSectionLock guard(clients_lock_);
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
      Statistics().Count(TCount::kConnectionsTimedOut);
    } catch (const std::exception&) {
    }
  }
}
