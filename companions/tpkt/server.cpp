#include "companions/tpkt/server.h"

#include <algorithm>
#include <asio/post.hpp>
#include <chrono>

#include "companions/tpkt/os.h"

namespace tpkt {

namespace {

// After a failed accept (out of descriptors, for instance) the listener tries again later
// instead of spinning.
constexpr std::chrono::milliseconds kAcceptRetry{100};

std::string AddressText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// The notify callback's form of an address: a<<24|b<<16|c<<8|d, 0 for IPv6.
int32_t NoticeAddress(const asio::ip::address& address) {
  asio::ip::address_v4 v4;
  if (address.is_v4()) {
    v4 = address.to_v4();
  } else if (address.to_v6().is_v4_mapped()) {
    v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  } else {
    return 0;
  }
  return static_cast<int32_t>(v4.to_uint());
}

}  // namespace

// Lanes are held by pointer because an io_context can't be moved, and sockets and timers keep
// referring to it. The count must be at least 1, as the first lane carries the listener.
std::vector<std::unique_ptr<Server::Lane>> Server::MakeLanes(int count) {
  std::vector<std::unique_ptr<Lane>> lanes;
  for (int i = 0; i < count; ++i) lanes.push_back(std::make_unique<Lane>());
  return lanes;
}

// The initializers depend on the members' declaration order: settings_ before lanes_, and lanes_
// before the acceptor and timer that use the first lane's context.
Server::Server(int32_t handle, const Callbacks& callbacks, Options options, Settings settings)
    : handle_(handle),
      callbacks_(callbacks),
      options_(std::move(options)),
      settings_(std::move(settings)),
      lanes_(MakeLanes(settings_.io_threads)),
      acceptor_(lanes_.front()->io),
      retry_(lanes_.front()->io),
      max_connections_(settings_.max_connections) {}

Server::~Server() {
  // The first thread is joinable only between a successful Start and Stop, so a server that never
  // started has nothing to wait for.
  if (lanes_.front()->thread.joinable()) Stop();
}

std::error_code Server::Start(uint16_t port) {
  std::error_code error;
  asio::ip::address address = asio::ip::address_v4::any();
  if (!options_.address.empty()) address = asio::ip::make_address(options_.address, error);
  if (error) return asio::error::invalid_argument;
  asio::ip::tcp::endpoint endpoint(address, port);
  acceptor_.open(endpoint.protocol(), error);
  if (!error) error = os::PrepareListener(acceptor_);
  if (!error) acceptor_.bind(endpoint, error);
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (error) return error;
  // Past the open-file limit accepts fail and new clients hang in the backlog; within it
  // they are refused at the limit, which they can see.
  max_connections_ = os::FitOpenFiles(settings_.max_connections);
  for (auto& lane : lanes_) lane->thread = std::thread(RunIo, std::ref(lane->io));
  if (max_connections_ < settings_.max_connections) {
    // Posted ahead of Accept on the same single-threaded lane, so this notice precedes the first
    // client's callbacks.
    asio::post(lanes_.front()->io,
               [this] { Notify(tpkt_api::kNoticeConnectionsLowered, max_connections_); });
  }
  asio::post(lanes_.front()->io, [this] { Accept(); });
  return {};
}

void Server::RunIo(asio::io_context& io) {
  // Our handlers raise only when memory runs out; the lane goes on with the next one.
  for (;;) {
    try {
      // Returns normally once the lane's work guard is gone and no work is left. After an
      // exception run may be called again without a restart.
      io.run();
      return;
    } catch (const std::exception&) {
    }
  }
}

bool Server::OnOwnThread() const {
  auto self = std::this_thread::get_id();
  // A lane without a running thread has the empty thread id, which equals no caller's, so the
  // result is false before Start and after Stop.
  return std::any_of(lanes_.begin(), lanes_.end(),
                     [&](const auto& lane) { return lane->thread.get_id() == self; });
}

void Server::Stop() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    TWriterLock lock(mutex_);
    stopping_ = true;
    for (const auto& entry : sessions_) sessions.push_back(entry.second);
  }
  asio::post(lanes_.front()->io, [this] {
    std::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  });
  for (const auto& session : sessions) session->Close(tpkt_api::kReasonServerStopped, 0);
  sessions.clear();
  // Each lane runs until its last handler is done: every session has delivered its
  // disconnect callback by then.
  for (auto& lane : lanes_) lane->work.reset();
  for (auto& lane : lanes_) {
    if (lane->thread.joinable()) lane->thread.join();
  }
}

void Server::Accept() {
  // A retry that was already due when Stop closed the listener ends here.
  if (!acceptor_.is_open()) return;
  // Each accepted client goes to the next lane in turn.
  asio::io_context& lane = lanes_[next_lane_]->io;
  next_lane_ = (next_lane_ + 1) % lanes_.size();
  // The new socket belongs to the chosen lane, but the handler runs on the acceptor's, so
  // admissions never overlap. With three lanes, clients go to 0, 1, 2, 0.
  acceptor_.async_accept(lane, [this](std::error_code error, asio::ip::tcp::socket socket) {
    OnAccept(error, std::move(socket));
  });
}

void Server::OnAccept(std::error_code error, asio::ip::tcp::socket socket) {
  if (!acceptor_.is_open()) return;
  if (error) {
    retry_.expires_after(kAcceptRetry);
    retry_.async_wait([this](std::error_code cancelled) {
      if (!cancelled) Accept();
    });
    return;
  }
  Admit(std::move(socket));
  Accept();
}

void Server::Admit(asio::ip::tcp::socket socket) {
  std::error_code error;
  asio::ip::tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) return;  // gone already
  // Open moves the socket away only when it makes a session. Otherwise it is still owned here, and
  // when the server is stopping it closes on return without a notice.
  int32_t notice = Open(socket, AddressText(peer.address()));
  if (notice == 0) return;
  // Closed before the notice, so that a refused client learns of it at once.
  socket.close(error);
  Notify(notice, NoticeAddress(peer.address()));
}

int32_t Server::Open(asio::ip::tcp::socket& socket, std::string address) {
  if (!settings_.Allowed(address)) return tpkt_api::kNoticeRefusedNotAllowed;
  TWriterLock lock(mutex_);
  if (stopping_) return 0;
  if (sessions_.size() >= static_cast<size_t>(max_connections_)) {
    return tpkt_api::kNoticeRefusedAtLimit;
  }
  auto same_address = per_address_.find(address);
  if (same_address != per_address_.end() && same_address->second >= settings_.max_per_address) {
    return tpkt_api::kNoticeRefusedPerAddress;
  }
  std::error_code ignored;
  // Before any sender can find the session: answers are written from the senders' threads.
  socket.non_blocking(true, ignored);
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  os::SetKeepAlive(socket, settings_.keepalive_idle_s, settings_.keepalive_interval_s);
  ++per_address_[address];
  int32_t client = NextClientId();
  int32_t tag = settings_.TagFor(address);
  auto session = std::make_shared<Session>(
      *this, Session::Identity{client, std::move(address), tag}, std::move(socket));
  sessions_.emplace(client, session);
  // Under the lock, so that Stop either sees the session or keeps it from being made.
  session->Begin();
  return 0;
}

void Server::Notify(int32_t notice, int32_t value) {
  if (auto notify = callbacks_.notify) notify(handle_, -1, notice, value);
}

int32_t Server::NextClientId() {
  do {
    // Called under the table lock. Ids run from 1 to INT32_MAX and then start over at 1, skipping
    // those still connected.
    last_client_ = last_client_ == INT32_MAX ? 1 : last_client_ + 1;
  } while (sessions_.count(last_client_));
  return last_client_;
}

void Server::Forget(int32_t client) {
  TWriterLock lock(mutex_);
  auto found = sessions_.find(client);
  if (found == sessions_.end()) return;
  auto same_address = per_address_.find(found->second->Address());
  if (--same_address->second == 0) per_address_.erase(same_address);
  sessions_.erase(found);
}

std::shared_ptr<Session> Server::Find(int32_t client) {
  TReaderLock lock(mutex_);
  auto found = sessions_.find(client);
  return found == sessions_.end() ? nullptr : found->second;
}

std::error_code Server::Disconnect(int32_t client) {
  std::shared_ptr<Session> session = Find(client);
  if (!session) return asio::error::not_connected;
  // Close only posts the work, so success means the client was found; its disconnect callback
  // comes later, on its lane.
  session->Close(tpkt_api::kReasonDisconnected, 0);
  return {};
}

std::error_code Server::CheckMessage(const void* data, int64_t size) const {
  // The size is judged before the pointer, so a null pointer with size 0 gives invalid_argument.
  // Send does not repeat these checks.
  if (size < 1) return asio::error::invalid_argument;
  if (!options_.raw && size > static_cast<int64_t>(kMaxPayload)) return asio::error::message_size;
  if (!data) return asio::error::fault;
  return {};
}

std::error_code Server::Send(int32_t client, const void* data, size_t size) {
  std::shared_ptr<Session> session = Find(client);
  if (!session) return asio::error::not_connected;
  return session->Send(data, size);
}

std::error_code Server::Release(int32_t client) {
  std::shared_ptr<Session> session = Find(client);
  if (!session) return asio::error::not_connected;
  return session->Release();
}

int32_t Server::SendToEach(const std::string* address, const void* data, size_t size) {
  std::vector<std::shared_ptr<Session>> targets;
  {
    TWriterLock lock(mutex_);
    for (const auto& entry : sessions_) {
      if (!address || entry.second->Address() == *address) targets.push_back(entry.second);
    }
  }
  int32_t taken = 0;
  for (const auto& session : targets) {
    if (!session->Send(data, size)) ++taken;
  }
  return taken;
}

}  // namespace tpkt
