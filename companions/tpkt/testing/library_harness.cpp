#include "companions/tpkt/testing/library_harness.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include "binding/uLibraryLoader.h"

namespace harness {

namespace {

constexpr auto kWaitLimit = std::chrono::seconds(60);
using tpkt_api::kLibraryName;

std::filesystem::path PrivateFolder() {
  return std::filesystem::path(platform::FolderPart(platform::ExecutablePath())) /
         "tpkt-library-test";
}

// The platform maps the ".dll" spelling to the file the build made.
std::filesystem::path BuiltLibrary() {
  std::filesystem::path folder = platform::FolderPart(platform::ExecutablePath());
  for (const char* suffix : {".dll", ".so"}) {
    std::filesystem::path candidate = folder / ("srv_ZOVA_TPKT_Transport" + std::string(suffix));
    if (std::filesystem::exists(candidate)) return candidate;
  }
  return folder / kLibraryName;
}

Entries LoadPrivateCopy() {
  std::filesystem::path folder = PrivateFolder();
  std::filesystem::create_directories(folder);
  std::filesystem::path built = BuiltLibrary();
  // Removed first: MinGW's copy_file refuses to overwrite.
  std::error_code ignored;
  std::filesystem::remove(folder / built.filename(), ignored);
  std::filesystem::copy_file(built, folder / built.filename());
  platform::LibHandle library = LoadLib((folder / kLibraryName).string());
  return {GetLibEntry<tpkt_api::StartTPKTServerProc>(library, "StartTPKTServer"),
          GetLibEntry<tpkt_api::StopTPKTServerProc>(library, "StopTPKTServer"),
          GetLibEntry<tpkt_api::DisconnectClientProc>(library, "DisconnectClient"),
          GetLibEntry<tpkt_api::SendToAllProc>(library, "SendToAll"),
          GetLibEntry<tpkt_api::SendToClientProc>(library, "SendToClient"),
          GetLibEntry<tpkt_api::SendToProc>(library, "SendTo"),
          GetLibEntry<tpkt_api::ReleaseMessageProc>(library, tpkt_api::kReleaseMessageEntry)};
}

// The callback signatures carry no user pointer, so the recorder is found through this global;
// only one can be live at a time.
Recorder* current = nullptr;
// Per thread, because a callback on another thread during a library call breaks no rule; only one
// on the calling thread is inline.
thread_local bool inside_library_call = false;

void ORL_STDCALL ConnectProc(int32_t, int32_t client, const char* address, int32_t tag) {
  current->OnConnect(client, address, tag);
}
void ORL_STDCALL DataProc(int32_t server, int32_t client, const void* data, int32_t size) {
  current->OnData(server, client, static_cast<const uint8_t*>(data), static_cast<size_t>(size));
}
void ORL_STDCALL DisconnectProc(int32_t, int32_t client, const char* reason, int32_t code) {
  current->OnDisconnect(client, reason, code);
}
void ORL_STDCALL NotifyProc(int32_t, int32_t client, int32_t value1, int32_t value2) {
  current->OnNotify(client, value1, value2);
}

}  // namespace

const Entries& Library() {
  static const Entries entries = LoadPrivateCopy();
  return entries;
}

void WriteSettings(const std::string& text) {
  // Loading creates the folder, which ofstream would not do itself.
  Library();
  std::ofstream(PrivateFolder() / "srv_ZOVA_TPKT_Transport.ini", std::ios::binary) << text;
}

LibraryCall::LibraryCall() { inside_library_call = true; }
// Clears the flag outright instead of restoring an earlier value, so two marks on one thread must
// not nest.
LibraryCall::~LibraryCall() { inside_library_call = false; }

Recorder::Recorder(DataHandler on_data, bool keep_messages)
    : on_data_(std::move(on_data)), keep_messages_(keep_messages) {
  current = this;
}

Recorder::~Recorder() {
  // Stop comes before current is cleared, since the callbacks use current without a null check.
  if (handle_ != -1) Stop();
  current = nullptr;
}

int32_t Recorder::Start(const std::string& options, int32_t port, uint32_t* error) {
  handle_ =
      Library().start(options.c_str(), port, NotifyProc, DataProc, ConnectProc, DisconnectProc);
  if (error) *error = handle_ == -1 ? LastSystemError() : 0;
  return handle_;
}

int32_t Recorder::Stop() {
  // Called without mutex_, so callbacks that arrive while the library stops can still record
  // themselves. stopped_ is never reset, so a recorder serves one server run.
  int32_t result = Library().stop(handle_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (result == 0) stopped_ = true;
  return result;
}

void Recorder::Echo(int32_t server, int32_t client, const uint8_t* data, size_t size) {
  LibraryCall call;
  Library().send_to_client(server, client, data, static_cast<int32_t>(size));
}

// Opens a data or disconnect callback that Leave closes. busy stays set between the two while the
// lock is free, so a second callback of the same client in that time is seen as an overlap. A
// broken rule is noted and the callback still recorded, except for an unknown client, which has no
// entry and gives null.
Recorder::Entry* Recorder::Enter(int32_t client, const char* what,
                                 const std::function<void(ClientLog&)>& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) Violation(std::string(what) + " after the server stopped");
  if (inside_library_call) Violation(std::string(what) + " inside a call into the library");
  auto found = clients_.find(client);
  if (found == clients_.end()) {
    Violation(std::string(what) + " for a client without connect");
    return nullptr;
  }
  Entry& entry = found->second;
  if (entry.busy) Violation(std::string(what) + " overlapping another callback");
  if (entry.log.disconnected) Violation(std::string(what) + " after disconnect");
  entry.busy = true;
  record(entry.log);
  // The pointer stays valid after unlocking: map nodes do not move and no client is erased.
  return &entry;
}

void Recorder::Leave(Entry* entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  entry->busy = false;
  changed_.notify_all();
}

void Recorder::Violation(const std::string& text) { violations_.push_back(text); }

void Recorder::OnConnect(int32_t client, const char* address, int32_t tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) Violation("connect after the server stopped");
  if (inside_library_call) Violation("connect inside a call into the library");
  if (clients_.count(client)) Violation("second connect for one client id");
  Entry& entry = clients_[client];
  entry.log.address = address;
  entry.log.tag = tag;
  order_.push_back(client);
  changed_.notify_all();
}

void Recorder::OnData(int32_t server, int32_t client, const uint8_t* data, size_t size) {
  Entry* entry = Enter(client, "data", [&](ClientLog& log) {
    if (keep_messages_) log.messages.emplace_back(data, data + size);
    log.bytes += size;
  });
  if (!entry) return;
  // Runs without mutex_, so the handler may call the library or this recorder, and other clients'
  // callbacks can go on.
  on_data_(server, client, data, size);
  Leave(entry);
}

void Recorder::OnDisconnect(int32_t client, const char* reason, int32_t code) {
  Entry* entry = Enter(client, "disconnect", [&](ClientLog& log) {
    log.reason = reason;
    log.code = code;
    // Set after Enter has checked it, so this disconnect passes and a later data or disconnect
    // callback is a violation.
    log.disconnected = true;
  });
  if (entry) Leave(entry);
}

void Recorder::OnNotify(int32_t client, int32_t value1, int32_t value2) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) Violation("notify after the server stopped");
  if (inside_library_call) Violation("notify inside a call into the library");
  notices_.push_back({client, value1, value2});
  changed_.notify_all();
}

std::vector<Recorder::Notice> Recorder::Notices() {
  std::lock_guard<std::mutex> lock(mutex_);
  return notices_;
}

bool Recorder::WaitNotices(size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before sleeping, so notices already there count; false means the limit
  // of 60 seconds passed.
  return changed_.wait_for(lock, kWaitLimit, [&] { return notices_.size() >= count; });
}

bool Recorder::Wait(const std::function<bool(const Logs&)>& condition) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kWaitLimit, [&] {
    // Rebuilt for each test, since clients may have been added. The condition runs under mutex_,
    // so it must not call the recorder's locking methods, nor keep the pointers for use after the
    // lock is gone.
    Logs logs;
    for (int32_t id : order_) logs.push_back(&clients_[id].log);
    return condition(logs);
  });
}

bool Recorder::WaitConnects(size_t count) {
  return Wait([count](const Logs& logs) { return logs.size() >= count; });
}

std::vector<ClientLog> Recorder::Clients() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ClientLog> logs;
  for (int32_t id : order_) logs.push_back(clients_[id].log);
  return logs;
}

std::vector<int32_t> Recorder::ClientIds() {
  std::lock_guard<std::mutex> lock(mutex_);
  return order_;
}

std::vector<std::string> Recorder::Violations() {
  std::lock_guard<std::mutex> lock(mutex_);
  return violations_;
}

}  // namespace harness
