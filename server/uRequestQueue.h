#pragma once
// A received message as a request record with its outer envelope removed, and the first-in
// first-out queue that hands records from the transport's threads to the worker.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/platform.h"
#include "server/uClientIdentity.h"

class TSecurityRequest {
 public:
  // Never fails on a bad message: the outcome is kept in DecodeResult.
  TSecurityRequest(TTPKTServer* server, int32_t client_id, const void* data, int32_t size);
  virtual ~TSecurityRequest() = default;

  ClientIdentity Identity;
  uint16_t DecodedLength = 0;
  std::unique_ptr<uint8_t[]> DecodedData;  // none unless decoding produced data
  uint8_t Command = 0;
  int32_t DecodeResult = 0;
};

class TRequestQueue {
 public:
  TRequestQueue();
  virtual ~TRequestQueue();
  TRequestQueue(const TRequestQueue&) = delete;
  TRequestQueue& operator=(const TRequestQueue&) = delete;

  void Append(std::unique_ptr<TSecurityRequest> request);
  // The head record, or none when nothing arrived within the time-out (0 only polls).
  std::unique_ptr<TSecurityRequest> Take(uint32_t timeout_ms);
  void Clear();
  // How many records of this client are waiting.
  size_t Waiting(const TTPKTServer* server, int32_t client_id);

 private:
  using ClientKey = std::pair<const TTPKTServer*, int32_t>;
  static ClientKey KeyOf(const TSecurityRequest& request);

  platform::SemHandle available_;
  std::mutex items_lock_;
  std::deque<std::unique_ptr<TSecurityRequest>> items_;
  std::map<ClientKey, size_t> waiting_;  // only clients with records in items_
};
