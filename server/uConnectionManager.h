#pragma once
// Table of connected clients with the time each was last active; a thread of its own drops
// clients that stayed inactive for too long. One per process, shared by all workers.
#include <cstdint>
#include <memory>
#include <mutex>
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
  // Under clients_lock_: drops the record at that place and keeps the index to the oldest
  // record of each client.
  void EraseLocked(size_t index);

  // Held by a sweep from collecting to its last disconnect call, and by DisconnectClients, so
  // a component is never asked after its worker has forgotten it and released it.
  std::mutex sweep_lock_;
  TCriticalSection clients_lock_;
  std::vector<std::unique_ptr<ConnectionRecord>> clients_;  // oldest connection first
  // Every request notes its client's activity: found by key, not by a scan of the table.
  std::unordered_map<Key, ConnectionRecord*, KeyHash> index_;
  platform::SemHandle wake_;
};

extern TConnectionManager* ConnectionManager;
extern int32_t ConnectionManagerUsers;
