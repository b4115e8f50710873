#pragma once
// The request worker: one thread that owns the listening component and the request queue,
// and carries out the queued requests in arrival order: with a store library that defers
// writes, every record ready at once as one batch under one commit; else one at a time.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "server/uAudit.h"
#include "server/uBlockRights.h"
#include "server/uClientIdentity.h"
#include "server/uMemoryReturn.h"
#include "server/uRequestExecutor.h"

// Writes each notice the envelope library has pending as a log line of its own,
// "Envelope library: <notice>".
void WriteEnvelopeNotices();
// The store library's notices, each as "Store library: <notice>".
void WriteStoreNotices();

class TRequestPool;
class TRequestQueue;
struct TSecurityRequest;
class TTPKTServer;

// The record of a message a lane received: its client named from the component's table, its
// outer envelope opened, and the client's activity noted when it opened. Taken from the pool
// when one is given.
std::unique_ptr<TSecurityRequest> ReceiveRequest(TTPKTServer* server, int32_t client_id,
                                                 const void* data, int32_t size,
                                                 TRequestPool* pool = nullptr);

class TSecurityManager : public TThread {
 public:
  // Starts listening on the configured address and port; raises when it cannot.
  TSecurityManager();
  // Stops listening, disconnects the clients, drains the queue and ends the thread. A failing
  // disconnect or stop of the transport is raised once everything has been released.
  void Close();
  // Closes, if that was not done, dropping any error.
  ~TSecurityManager() override;

 protected:
  void Execute() override;

 private:
  void SetUpServer();
  void DetachServer();
  void Release();

  void HandleConnect(TTPKTServer* sender, int32_t client_id, const std::string& address,
                     int32_t tag);
  void HandleDisconnect(TTPKTServer* sender, int32_t client_id, const std::string& text,
                        int32_t value);
  void HandleData(TTPKTServer* sender, int32_t client_id, const void* data, int32_t size);
  // Runs on a transport thread; never raises.
  void HandleNotify(TTPKTServer* sender, int32_t client_id, int32_t value1, int32_t value2);
  void HandleError(TTPKTServer* sender, uint8_t kind, const std::string& message, int32_t& code);

  // Carries out Batch and empties it; true when one of its requests was refused. defer: the
  // writes are deferred and the batch ends with one commit.
  bool ProcessBatch(bool defer);
  // Sends the answer of a request carried out, or drops it.
  void Answer(const TSecurityRequest& request, const TExecution& done);
  void ReturnMemoryAfterFlood(bool refused, bool flood_over);
  // Made for the client key that opened the request (the record's Peer token).
  bool SendAnswer(const TSecurityRequest& request, const TExecution& done);
  // Every request that gets no answer ends here; never raises.
  void DropUnanswered(const ClientIdentity& identity);

  std::unique_ptr<TTPKTServer> Server;
  std::unique_ptr<TRequestQueue> Queue;
  // The records of answered batches, for the lanes to fill again.
  std::unique_ptr<TRequestPool> Pool;
  // Worker thread only, kept from batch to batch so that no request allocates them: the
  // batch's records, what each led to, where each result lives, and the answer's envelope.
  std::vector<std::unique_ptr<TSecurityRequest>> Batch;
  std::vector<TBatchItem> Items;
  std::unique_ptr<TResultBuffers[]> Results;
  std::vector<uint8_t> Sealed;
  const TBlockRights Rights;           // as the settings were at construction
  std::unique_ptr<TAuditTrail> Audit;  // none unless the settings ask for one
  // Set once the component is detached: answers drained after that are not sent.
  std::atomic<bool> detached_{false};
  bool closed_ = false;
  // Worker thread only.
  uint64_t last_notices_ms_ = 0;
  TMemoryReturn Memory;  // when freed memory goes back to the system
};
