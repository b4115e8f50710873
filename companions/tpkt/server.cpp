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

}  // namespace

std::vector<std::unique_ptr<Server::Lane>> Server::MakeLanes(int count) {
  std::vector<std::unique_ptr<Lane>> lanes;
  for (int i = 0; i < count; ++i) lanes.push_back(std::make_unique<Lane>());
  return lanes;
}

Server::Server(int32_t handle, const Callbacks& callbacks, Options options, Settings settings)
    : handle_(handle),
      callbacks_(callbacks),
      options_(std::move(options)),
      settings_(std::move(settings)),
      lanes_(MakeLanes(settings_.io_threads)),
      acceptor_(lanes_.front()->io),
      retry_(lanes_.front()->io) {}

Server::~Server() {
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
  for (auto& lane : lanes_) lane->thread = std::thread(RunIo, std::ref(lane->io));
  asio::post(lanes_.front()->io, [this] { Accept(); });
  return {};
}

void Server::RunIo(asio::io_context& io) {
  // Our handlers raise only when memory runs out; the lane goes on with the next one.
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception&) {
    }
  }
}

bool Server::OnOwnThread() const {
  auto self = std::this_thread::get_id();
  return std::any_of(lanes_.begin(), lanes_.end(),
                     [&](const auto& lane) { return lane->thread.get_id() == self; });
}

void Server::Stop() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard<std::shared_mutex> lock(mutex_);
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
  if (!acceptor_.is_open()) return;
  // Each accepted client goes to the next lane in turn.
  asio::io_context& lane = lanes_[next_lane_]->io;
  next_lane_ = (next_lane_ + 1) % lanes_.size();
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
  std::string address = AddressText(peer.address());
  // A refused connection is closed as the socket goes out of scope; no callback.
  if (!settings_.Allowed(address)) return;
  socket.set_option(asio::ip::tcp::no_delay(true), error);
  os::SetKeepAlive(socket, settings_.keepalive_idle_s, settings_.keepalive_interval_s);
  std::lock_guard<std::shared_mutex> lock(mutex_);
  if (stopping_ || sessions_.size() >= static_cast<size_t>(settings_.max_connections)) return;
  int32_t client = NextClientId();
  int32_t tag = settings_.TagFor(address);
  auto session = std::make_shared<Session>(
      *this, Session::Identity{client, std::move(address), tag}, std::move(socket));
  sessions_.emplace(client, session);
  // Under the lock, so that Stop either sees the session or keeps it from being made.
  session->Begin();
}

int32_t Server::NextClientId() {
  do {
    last_client_ = last_client_ == INT32_MAX ? 1 : last_client_ + 1;
  } while (sessions_.count(last_client_));
  return last_client_;
}

void Server::Forget(int32_t client) {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  sessions_.erase(client);
}

std::shared_ptr<Session> Server::Find(int32_t client) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  auto found = sessions_.find(client);
  return found == sessions_.end() ? nullptr : found->second;
}

std::error_code Server::Disconnect(int32_t client) {
  std::shared_ptr<Session> session = Find(client);
  if (!session) return asio::error::not_connected;
  session->Close(tpkt_api::kReasonDisconnected, 0);
  return {};
}

std::error_code Server::CheckMessage(const void* data, int64_t size) const {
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

int32_t Server::SendToEach(const std::string* address, const void* data, size_t size) {
  std::vector<std::shared_ptr<Session>> targets;
  {
    std::lock_guard<std::shared_mutex> lock(mutex_);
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
