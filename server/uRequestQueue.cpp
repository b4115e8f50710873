#include "server/uRequestQueue.h"

#include "libs/uEnvelopeLib.h"
#include "server/uConnectionManager.h"
#include "server/uRequestLayout.h"
#include "transport/uCrossLib.h"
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
  DecodeResult = EnvelopeData(type, 0, data, in_len, nullptr, &DecodedLength);
  if (DecodeResult != 8) return;  // 0 here means the library produced no request
  DecodedData = std::make_unique<uint8_t[]>(DecodedLength);
  DecodeResult = EnvelopeData(type, 0, data, in_len, DecodedData.get(), &DecodedLength);
  if (DecodeResult != 0) return;
  if (DecodedLength > 0) Command = DecodedData[0];
  if (ConnectionManager) ConnectionManager->NoteActivity(Identity);
}

TRequestQueue::TRequestQueue() : available_(SemaphoreCreate(0)) {}

TRequestQueue::~TRequestQueue() {
  Clear();
  SemaphoreClose(available_);
}

TRequestQueue::ClientKey TRequestQueue::KeyOf(const TSecurityRequest& request) {
  return {request.Identity.Server, request.Identity.ClientId};
}

void TRequestQueue::Append(std::unique_ptr<TSecurityRequest> request) {
  std::lock_guard<std::mutex> guard(items_lock_);
  ++waiting_[KeyOf(*request)];
  items_.push_back(std::move(request));
  SemaphoreRelease(available_);
}

std::unique_ptr<TSecurityRequest> TRequestQueue::Take(uint32_t timeout_ms) {
  if (!SemaphoreWait(available_, timeout_ms)) return nullptr;
  std::lock_guard<std::mutex> guard(items_lock_);
  if (items_.empty()) return nullptr;
  auto request = std::move(items_.front());
  items_.pop_front();
  const auto waiting = waiting_.find(KeyOf(*request));
  if (--waiting->second == 0) waiting_.erase(waiting);
  return request;
}

void TRequestQueue::Clear() {
  std::lock_guard<std::mutex> guard(items_lock_);
  while (!items_.empty() && SemaphoreWait(available_, 0)) items_.pop_back();
  items_.clear();
  waiting_.clear();
}

size_t TRequestQueue::Waiting(const TTPKTServer* server, int32_t client_id) {
  std::lock_guard<std::mutex> guard(items_lock_);
  const auto waiting = waiting_.find({server, client_id});
  return waiting == waiting_.end() ? 0 : waiting->second;
}
