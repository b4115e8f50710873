/*
 * Plays one client of a soak run: until the plan's end it draws weighted random steps, some of
 * them valid reads and writes through the client library, the others hostile messages or broken
 * byte streams on connections of their own. Each client aims its writes at its own region and
 * keeps a copy of what the service acknowledged, so that a later read can show a lost or revived
 * write. Outcomes go into counters shared by all client threads, while the region, the random
 * source and the valid connection belong to one thread. A write without a definite answer marks
 * the region unsure, which ends its content checks.
 */
#include "tools/orl-soak/traffic.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <thread>

#include "client/client.h"
#include "client/connection.h"
#include "client/envelope.h"
#include "client/tpkt.h"
#include "protocol/layout.h"
#include "tests/e2e/raw_client.h"

namespace soak {

namespace {

using Bytes = std::vector<uint8_t>;
// Valid requests pick between kBox and kSigned; kOtherBox seals data for a type that the request's
// header does not name.
constexpr uint8_t kBox = 1, kSigned = 11, kOtherBox = 2;
constexpr int32_t kOuter = layout::kOuterEnvelopeBase, kOtherOuter = kOuter + 1;
constexpr uint32_t kAnswerMs = 30000;  // generous: the worker may have a long queue
// The envelope result expected when a write's data was replayed or sealed for another type.
constexpr uint16_t kBadEnvelope = 9;

// A connection of bytes as they are, for what the framing refuses.
class RawSocket {
 public:
  explicit RawSocket(uint16_t port, int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      // Set before connect(), because the TCP window is settled while the connection is being
      // made.
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawSocket() { close(fd_); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool connected() const { return connected_; }
  bool Send(const Bytes& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      // send() may take only part of the bytes, so the loop goes on from there. MSG_NOSIGNAL makes
      // a closed peer an error return; a SIGPIPE would end the whole process with all its clients.
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // True once the peer closed, reading and dropping whatever comes first.
  bool WaitClosed(int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t sink[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // Short waits of 50 ms keep the deadline in view when nothing arrives.
      if (poll(&p, 1, 50) <= 0) continue;
      // 0 is an orderly close and -1 an error such as a reset; both count as closed.
      if (recv(fd_, sink, sizeof sink, 0) <= 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// One client's run on one thread. It holds the plan, region and counters by reference, so they
// must outlive it.
class ClientRun {
 public:
  // The seed depends on the id alone: the same client draws the same random numbers in every run,
  // though timing and answers still vary.
  ClientRun(const Plan& plan, int id, Region* region, Counters* counters)
      : plan_(plan),
        region_(*region),
        counters_(*counters),
        random_(0x5eed0000u + id),
        valid_(Settings(plan), plan.engine) {}

  void Run() {
    // In the order of the names in ActionName. The weights add up to 100, so each reads as a
    // percentage: 30 writes and 20 reads make half of the steps valid requests.
    static constexpr int kWeights[kActions] = {30, 20, 6, 5, 4, 4, 4, 4, 4, 4, 4, 3, 2, 6};
    std::discrete_distribution<int> pick(std::begin(kWeights), std::end(kWeights));
    // The end is looked at only between steps, so a step that waits for an answer can run past it.
    while (std::chrono::steady_clock::now() < plan_.end) {
      const int action = pick(random_);
      Step(action);
      ++counters_.steps[action];
      // Uniform from 0 to twice pause_ms, so pause_ms on average: 100 gives 0 to 200 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(Below(2 * plan_.pause_ms + 1)));
    }
  }

 private:
  static client::ClientSettings Settings(const Plan& plan) {
    client::ClientSettings settings;
    settings.port = plan.port;
    settings.timeout_ms = kAnswerMs;
    return settings;
  }

  // From 0 to bound - 1; a bound of 0 gives 0 instead of a division by zero.
  uint32_t Below(uint32_t bound) { return bound ? random_() % bound : 0; }
  Bytes Random(size_t size) {
    Bytes bytes(size);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random_());
    return bytes;
  }
  // A block of the own region: 16-byte aligned, 16 to 128 bytes, inside the region.
  struct Block {
    uint16_t at, size;  // at: within the region
  };
  Block AnyBlock() {
    const uint16_t at = static_cast<uint16_t>(Below(kRegionSize / 16) * 16);
    // The size is limited by what is left after `at`: with a region of 128 and at = 96, two units
    // of 16 remain, so the size is 16 or 32.
    return {at, static_cast<uint16_t>(16 * (1 + Below((kRegionSize - at) / 16)))};
  }
  uint16_t Offset(Block b) const { return static_cast<uint16_t>(region_.offset + b.at); }
  // Only for writes the service confirmed: these bytes are the model that reads are compared with.
  void Remember(Block b, const Bytes& data) {
    std::copy(data.begin(), data.end(), region_.bytes.begin() + b.at);
  }
  bool Matches(Block b, const Bytes& data) const {
    // The size goes first, or a longer answer would make the comparison run past the region's
    // bytes.
    return data.size() == b.size &&
           std::equal(data.begin(), data.end(), region_.bytes.begin() + b.at);
  }

  void Step(int action) {
    switch (action) {
      case kWrite: return Write();
      case kRead: return Read();
      case kGarbage: return Refused(Garbage());
      case kBadHeader: return Refused(BadHeader());
      case kCutFrame: return CutFrame();
      case kSilent: return Silent();
      case kDeaf: return Deaf();
      case kChurn: return Churn();
      // The remaining actions are sealed messages, which share one connect, attack and probe
      // sequence.
      default: return Hostile(action);
    }
  }

  // ---- valid requests through the client library ----
  void Write() {
    const Block b = AnyBlock();
    const Bytes data = Random(b.size);
    const client::Outcome outcome = Valid().Write(Pick(), Offset(b), data);
    if (outcome.ok()) {
      Remember(b, data);
      ++counters_.requests;
    } else if (outcome.failure == client::Failure::kService) {
      ++counters_.refused_writes;  // answered with a code: nothing was written
    } else {
      Failed(outcome);
      // The write may or may not have been carried out, so the model no longer holds. The flag is
      // not cleared again during the run.
      region_.unsure = true;
    }
  }
  void Read() {
    const Block b = AnyBlock();
    const client::Outcome outcome = Valid().Read(Pick(), Offset(b), b.size);
    if (!outcome.ok()) return Failed(outcome);
    ++counters_.requests;
    // An unsure region has no known content to compare with.
    if (!region_.unsure && !Matches(b, outcome.data)) ++counters_.read_mismatches;
  }
  void Failed(const client::Outcome& outcome) {
    // Lost means that no answer came. Anything else, such as a read refused with a service code,
    // is unexpected.
    const bool lost = outcome.failure == client::Failure::kTimeout ||
                      outcome.failure == client::Failure::kTransport ||
                      outcome.failure == client::Failure::kConnect;
    ++(lost ? counters_.lost_answers : counters_.unexpected);
  }
  // The valid connection, started afresh when it may have been idle long enough to be swept.
  client::Client& Valid() {
    const auto now = std::chrono::steady_clock::now();
    // Half the sweep time leaves a margin: with sweep_ms at 10000, a connection unused for more
    // than 5 s is dropped here, before the service's own sweep can make a valid request fail.
    if (now - last_valid_ > std::chrono::milliseconds(plan_.sweep_ms / 2)) valid_.Disconnect();
    last_valid_ = now;
    return valid_;
  }
  uint8_t Pick() { return Below(2) ? kBox : kSigned; }

  // ---- sealed messages on a connection of their own ----
  Bytes Seal(vx::EnvelopeEngine& engine, int32_t type, const Bytes& plain) {
    Bytes sealed;
    if (client::EnvelopeTransform(engine, type, client::kEncode, plain, &sealed) != 0) {
      ++counters_.unexpected;
    }
    return sealed;
  }
  // A write request whose data travels sealed for data_type; *data_envelope keeps the seal.
  Bytes WriteRequest(vx::EnvelopeEngine& engine, uint8_t data_type, uint8_t header_type,
                     uint16_t offset, const Bytes& block, Bytes* data_envelope = nullptr) {
    // The inner of two layers: the data is sealed here and the caller seals the finished request
    // again. The header gives the length of the sealed data, not of the block.
    Bytes sealed = Seal(engine, data_type, block);
    if (data_envelope) *data_envelope = sealed;
    return e2e::Request(1, header_type, offset, static_cast<uint16_t>(sealed.size()), sealed);
  }
  bool Send(client::Connection& c, const Bytes& payload) {
    ++counters_.hostile_messages;
    // Attack uses this result as a line count: a message that went out is 1, a failed send 0.
    return c.Send(payload, kAnswerMs).ok();
  }
  std::optional<Bytes> Answer(client::Connection& c) {
    Bytes sealed, plain;
    // No message and a message that does not open both come back as nullopt.
    if (!c.Receive(&sealed, kAnswerMs).ok()) return std::nullopt;
    if (client::EnvelopeTransform(*plan_.engine, kOuter, client::kDecode, sealed, &plain) != 0) {
      return std::nullopt;
    }
    return plain;
  }
  static uint16_t U16At(const Bytes& b, size_t at) { return layout::GetU16(b.data() + at); }

  // Messages that must be refused with a "Bad Request: " line each and get no answer, then a
  // valid read of nothing whose answer shows that all of them were dealt with.
  void Hostile(int action) {
    client::Connection c;
    if (!c.Connect("127.0.0.1", plan_.port, kAnswerMs).ok()) {
      ++counters_.unexpected;
      return;
    }
    const uint64_t lines = Attack(action, c);
    if (!Send(c, Seal(*plan_.engine, kOuter, e2e::Request(0, kBox, 0, 0)))) {
      // It is not known how far the service got, so these lines only raise the upper limit of the
      // expected log count.
      counters_.bad_lines_unsure += lines;
      return;
    }
    const auto probe = Answer(c);
    // The empty read must bring a bare header with 0 in its first byte. An answer to one of the
    // refused messages would be read here in its place.
    if (probe && probe->size() == layout::kReadAnswerHeaderSize && (*probe)[0] == 0) {
      counters_.bad_lines += lines;
      ++counters_.requests;
    } else {
      counters_.bad_lines_unsure += lines;
      ++counters_.lost_answers;
    }
  }

  // Sends the action's messages; the number of "Bad Request: " lines they must cause.
  uint64_t Attack(int action, client::Connection& c) {
    const Block b = AnyBlock();
    const Bytes junk = Random(b.size);
    vx::EnvelopeEngine& engine = *plan_.engine;
    switch (action) {
      case kReplay: return Replay(c, b);
      case kFlippedBits: {
        Bytes sealed = Seal(engine, kOuter, WriteRequest(engine, kBox, kBox, Offset(b), junk));
        const size_t bit = Below(static_cast<uint32_t>(sealed.size() * 8));
        // Bit 19, for example, is bit 3 of byte 2.
        sealed[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        return Send(c, sealed);
      }
      case kWrongKey: {
        vx::EnvelopeEngine& stranger = *plan_.stranger;
        return Send(c, Seal(stranger, kOuter, WriteRequest(stranger, kBox, kBox, Offset(b), junk)));
      }
      case kOtherClass:  // sealed for the clients of 127.0.0.2, sent from 127.0.0.1
        return Send(c,
                    Seal(engine, kOtherOuter, WriteRequest(engine, kBox, kBox, Offset(b), junk)));
      case kOtherDataType: {
        // A valid request whose data was sealed for another type: answered with 9.
        Send(c, Seal(engine, kOuter, WriteRequest(engine, kOtherBox, kBox, Offset(b), junk)));
        // This answer has to be taken off the connection first, or Hostile would read it as the
        // probe's. The refusal travels in the answer, hence no log line to count.
        ExpectRefusedWrite(c);
        return 0;
      }
      default: {  // kMalformed: accepted envelopes, refused by the request rules
        const uint16_t at = Offset(b);
        // An operation that is neither read (0) nor write (1), a read that carries a data byte,
        // and a write that announces 12 bytes but brings 10: one line each, so 3.
        Send(c, Seal(engine, kOuter, e2e::Request(2, kBox, at, 0)));
        Send(c, Seal(engine, kOuter, e2e::Request(0, kBox, at, 1, {0})));
        Send(c, Seal(engine, kOuter, e2e::Request(1, kBox, at, 12, Random(10))));
        return 3;
      }
    }
  }

  // A write answered with data envelope 9 and nothing stored.
  void ExpectRefusedWrite(client::Connection& c) {
    const auto answer = Answer(c);
    if (!answer || answer->size() != layout::kWriteAnswerSize) {
      ++counters_.lost_answers;
    } else if (U16At(*answer, layout::kWriteEnvelopeResultAt) == kBadEnvelope &&
               U16At(*answer, layout::kWriteStoreResultAt) == 0) {
      ++counters_.refused_replays;
    } else {
      // Any other pair of results in a well-formed answer counts as a write that was carried out.
      ++counters_.rollbacks;
    }
  }

  // Two writes of one block, then the first one's request sent again as it was and its data
  // in a fresh request: neither may bring the first content back.
  uint64_t Replay(client::Connection& c, Block b) {
    Bytes first_data, first_request;
    const Bytes first = Random(b.size), second = Random(b.size);
    first_request = Seal(*plan_.engine, kOuter,
                         WriteRequest(*plan_.engine, kBox, kBox, Offset(b), first, &first_data));
    // Without both writes stored there is no older content to bring back, so the replay is given
    // up; the caller's probe still follows.
    if (!WriteAndRemember(c, first_request, b, first)) return 0;
    const Bytes second_request =
        Seal(*plan_.engine, kOuter, WriteRequest(*plan_.engine, kBox, kBox, Offset(b), second));
    if (!WriteAndRemember(c, second_request, b, second)) return 0;
    // Half of the replays go over a new connection, so refusing them cannot depend on what the
    // service remembers of the old one.
    if (Below(2) && !c.Connect("127.0.0.1", plan_.port, kAnswerMs).ok()) return 0;
    // The repeated request must be dropped with a log line and no answer. The old data in a fresh
    // request is answered with a refusal, so exactly one answer is awaited below.
    const uint64_t lines = Send(c, first_request);
    Send(c, Seal(*plan_.engine, kOuter,
                 e2e::Request(1, kBox, Offset(b), static_cast<uint16_t>(first_data.size()),
                              first_data)));
    ExpectRefusedWrite(c);
    return lines;
  }
  bool WriteAndRemember(client::Connection& c, const Bytes& request, Block b, const Bytes& data) {
    // Sent directly, not through Send(), because this write is valid and must not count as
    // hostile.
    if (!c.Send(request, kAnswerMs).ok()) return false;
    const auto answer = Answer(c);
    if (!answer) {
      ++counters_.lost_answers;
      region_.unsure = true;
      return false;
    }
    ++counters_.requests;
    // Both results must be 0: the envelope opened and the store took the data.
    const bool stored = answer->size() == layout::kWriteAnswerSize &&
                        U16At(*answer, layout::kWriteStoreResultAt) == 0 &&
                        U16At(*answer, layout::kWriteEnvelopeResultAt) == 0;
    if (stored)
      Remember(b, data);
    else
      ++counters_.refused_writes;
    return stored;
  }

  // ---- byte streams the framing refuses ----
  void Refused(bool closed) {
    ++counters_.hostile_messages;
    if (closed)
      ++counters_.closed_by_service;
    else
      ++counters_.unexpected;
  }
  bool Garbage() {
    RawSocket s(plan_.port);
    // At least one byte, so that bytes[0] exists.
    Bytes bytes = Random(1 + Below(2000));
    bytes[0] = 0x16;  // never the TPKT version: no frame can come of it
    return s.Send(bytes) && s.WaitClosed(kAnswerMs);
  }
  bool BadHeader() {
    // A TPKT header is version 3, a reserved 0 and a big-endian length that includes the header's
    // own 4 bytes. In turn: a wrong version, a reserved byte that is not 0, a length with no room
    // for a payload, and one shorter than the header. The 20 fits the 16 bytes that follow,
    // leaving one fault each.
    static const Bytes kHeaders[] = {{4, 0, 0, 20}, {3, 1, 0, 20}, {3, 0, 0, 4}, {3, 0, 0, 0}};
    RawSocket s(plan_.port);
    Bytes bytes = kHeaders[Below(4)];
    const Bytes tail = Random(16);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return s.Send(bytes) && s.WaitClosed(kAnswerMs);
  }
  // A frame cut off mid-way by the client's going away.
  void CutFrame() {
    RawSocket s(plan_.port);
    Bytes frame;
    client::tpkt::AppendFrame(Seal(*plan_.engine, kOuter, e2e::Request(0, kBox, 0, 16)), &frame);
    // Keeps at least one byte and never the whole frame: of 100 bytes, 1 to 99 are sent before the
    // destructor closes the socket.
    frame.resize(1 + Below(static_cast<uint32_t>(frame.size() - 1)));
    s.Send(frame);
    ++counters_.hostile_messages;
  }
  // Connects and says nothing; now and then for longer than the service lets it.
  void Silent() {
    RawSocket s(plan_.port);
    ++counters_.hostile_messages;
    // One time in eight it waits up to three sweep times for the service to close the connection;
    // otherwise it leaves by itself within 2.5 s.
    if (Below(8) == 0) {
      if (s.WaitClosed(plan_.sweep_ms * 3))
        ++counters_.swept;
      else
        ++counters_.unexpected;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + Below(2000)));
  }
  // Asks for many blocks and reads none of the answers.
  void Deaf() {
    // The small receive buffer fills quickly, so the answers, 300 times 4096 bytes if all are
    // served, back up on the service's side.
    RawSocket s(plan_.port, 4096);
    Bytes frames;
    for (int i = 0; i < 300; ++i) {
      client::tpkt::AppendFrame(Seal(*plan_.engine, kOuter, e2e::Request(0, kBox, 0, 4096)),
                                &frames);
    }
    // The result does not matter: the service may close the connection before it has taken all the
    // frames.
    s.Send(frames);
    ++counters_.hostile_messages;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  void Churn() {
    // Each connection is closed again at once by the destructor, without a byte sent.
    for (int i = 0; i < 20; ++i) {
      RawSocket s(plan_.port);
      ++counters_.hostile_messages;
    }
  }

  const Plan& plan_;
  Region& region_;
  Counters& counters_;
  std::mt19937 random_;
  client::Client valid_;
  // Starts at the clock's epoch, so the first Valid() normally disconnects a client that has not
  // connected yet.
  std::chrono::steady_clock::time_point last_valid_;
};

}  // namespace

const char* ActionName(int action) {
  // Indexed by action number without a check, so the order must follow the action constants and
  // `action` must lie between 0 and kActions - 1.
  static constexpr const char* kNames[kActions] = {"valid write",
                                                   "valid read",
                                                   "replayed write",
                                                   "flipped bits",
                                                   "wrong key",
                                                   "other class's type",
                                                   "other data type",
                                                   "malformed request",
                                                   "garbage bytes",
                                                   "bad TPKT header",
                                                   "cut-off frame",
                                                   "silent client",
                                                   "client that never reads",
                                                   "connect/disconnect loop"};
  return kNames[action];
}

// The body of a client thread: returns once the plan's end has passed and the last step is done.
// Region and counters must stay alive until the thread is joined.
void RunClient(const Plan& plan, int id, Region* region, Counters* counters) {
  ClientRun(plan, id, region, counters).Run();
}

}  // namespace soak
