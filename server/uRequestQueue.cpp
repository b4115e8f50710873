#include "server/uRequestQueue.h"

#include <chrono>
#include <vector>

#include "libs/uEnvelopeLib.h"
#include "protocol/layout.h"
#include "server/uConnectionManager.h"
#include "transport/uTPKTServer.h"

TSecurityRequest::TSecurityRequest(TTPKTServer* server, int32_t client_id, const void* data,
                                   int32_t size) {
  Identity.Server = server;
  Identity.ClientId = client_id;
  TTPKTClientInfo info;
  server->GetClientInfo(client_id, info);
  if (info.ClientId != -1) {
    Identity.Address = CutAddress(info.Address);
    Identity.Tag = info.Tag;
  }
  const int32_t type = int32_t{Identity.Tag} + layout::kOuterEnvelopeBase;
  const uint32_t in_len = size > 0 ? static_cast<uint32_t>(size) : 0;
  DecodeResult = vx_api::TwoPass(
      [&](void* out, uint16_t* length) {
        return EnvelopeData(type, vx_api::kDecode, data, in_len, out, length);
      },
      [this](uint16_t size) {
        DecodedData = std::make_unique<uint8_t[]>(size);
        return DecodedData.get();
      },
      &DecodedLength);
  // The size comes from the unauthenticated header: a refused record waits for its log line
  // with nothing more. No place made means the sizing call ended it: a 0 there is no request.
  if (DecodeResult != 0 || !DecodedData) {
    DecodedData.reset();
    return;
  }
  if (DecodedLength > 0) Command = DecodedData[0];
  if (ConnectionManager) ConnectionManager->NoteActivity(Identity);
}

TRequestQueue::TRequestQueue(size_t max_records, uint64_t max_bytes)
    : max_records_(max_records), max_bytes_(max_bytes) {}

TRequestQueue::~TRequestQueue() { Clear(); }

uint64_t TRequestQueue::Cost(const TSecurityRequest& request) {
  // The address may live on the heap beside the record.
  const uint64_t data = request.DecodedData ? request.DecodedLength : 0;
  return data + sizeof(TSecurityRequest) + ClientIdentity::kAddressLength;
}

void TRequestQueue::Append(std::unique_ptr<TSecurityRequest> request) {
  const uint64_t cost = Cost(*request);
  std::unique_lock<std::mutex> lock(lock_);
  // Room for the whole record, so that neither bound is passed; an empty queue takes any.
  room_.wait(lock, [&] {
    return stop_waiting_ || items_.empty() ||
           (items_.size() < max_records_ && bytes_ + cost <= max_bytes_);
  });
  items_.push_back({std::move(request), cost});
  bytes_ += cost;
  if (items_.size() > kFloodRecords || bytes_ > kFloodBytes) flooded_ = true;
  lock.unlock();
  available_.notify_one();
}

void TRequestQueue::StopWaiting() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_waiting_ = true;
  }
  room_.notify_all();
}

std::unique_ptr<TSecurityRequest> TRequestQueue::Take(uint32_t timeout_ms, bool* flood_over) {
  std::unique_ptr<TSecurityRequest> request;
  std::unique_lock<std::mutex> lock(lock_);
  if (available_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return !items_.empty(); })) {
    request = std::move(items_.front().request);
    bytes_ -= items_.front().cost;
    items_.pop_front();
  }
  const bool over = flooded_ && items_.empty();
  if (over) flooded_ = false;
  lock.unlock();
  if (flood_over) *flood_over = over;
  if (request) room_.notify_all();
  return request;
}

size_t TRequestQueue::Remove(const TTPKTServer* server, int32_t client_id) {
  std::vector<std::unique_ptr<TSecurityRequest>> removed;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto kept = items_.begin();
    for (Entry& entry : items_) {
      const ClientIdentity& identity = entry.request->Identity;
      if (identity.Server == server && identity.ClientId == client_id) {
        bytes_ -= entry.cost;
        removed.push_back(std::move(entry.request));
      } else {
        if (&*kept != &entry) *kept = std::move(entry);
        ++kept;
      }
    }
    items_.erase(kept, items_.end());
  }
  if (!removed.empty()) room_.notify_all();
  return removed.size();  // released here, outside the lock
}

void TRequestQueue::Clear() {
  std::deque<Entry> items;
  {
    std::lock_guard<std::mutex> guard(lock_);
    items.swap(items_);
    bytes_ = 0;
  }
  room_.notify_all();
}
