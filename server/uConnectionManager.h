#pragma once
// Table of connected clients with the time each was last active; a thread of its own drops
// clients that stayed inactive for too long. One per process, shared by all workers.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "platform/thread.h"
#include "server/uClientIdentity.h"

struct ConnectionRecord {
  ClientIdentity Identity;  // only Server and ClientId identify the record
  std::string Address;
  int32_t Tag = 0;
  uint64_t LastSeenMs = 0;  // monotonic: inactivity must not follow clock changes
};

class TConnectionManager : public TThread {
 public:
  TConnectionManager();
  ~TConnectionManager() override;

  void AddClient(TTPKTServer* server, int32_t client_id, const std::string& address, int32_t tag);
  void RemoveClient(TTPKTServer* server, int32_t client_id);
  void NoteActivity(const ClientIdentity& identity);
  // Disconnects and forgets every client of the component, or every client when none.
  void DisconnectClients(TTPKTServer* server);

  // A copy of the table, oldest connection first.
  std::vector<ConnectionRecord> Snapshot();

 protected:
  void Execute() override;

 private:
  struct Key {
    TTPKTServer* server;
    int32_t client;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const {
      return std::hash<const void*>()(key.server) ^ std::hash<int32_t>()(key.client);
    }
  };
  static Key KeyOf(const ClientIdentity& identity) { return {identity.Server, identity.ClientId}; }

  void Sweep();
  // Drops the record at that place and keeps the index to the oldest record of each client.
  void EraseLocked(size_t index) REQUIRES(clients_lock_);

  // Held by a sweep from collecting to its last disconnect call, and by DisconnectClients, so
  // a component is never asked after its worker has forgotten it and released it.
  TMutex sweep_lock_ ACQUIRED_BEFORE(clients_lock_);
  // Re-entrant: a disconnect called under it may report the client's end on this thread.
  TCriticalSection clients_lock_;
  // Oldest connection first.
  std::vector<std::unique_ptr<ConnectionRecord>> clients_ GUARDED_BY(clients_lock_);
  // Every request notes its client's activity: found by key, not by a scan of the table.
  std::unordered_map<Key, ConnectionRecord*, KeyHash> index_ GUARDED_BY(clients_lock_);
  platform::SemHandle wake_;
};

extern TConnectionManager* ConnectionManager;
extern int32_t ConnectionManagerUsers;
