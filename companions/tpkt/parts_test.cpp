// The library's framing, options and settings, without sockets.
#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <cstring>

#include "companions/tpkt/framing.h"
#include "companions/tpkt/options.h"
#include "companions/tpkt/settings.h"

namespace tpkt {
namespace {

// The fill byte covers the whole frame first and PutHeader then overwrites the start, so Frame(3,
// 7) is a header followed by 7, 7, 7.
std::vector<uint8_t> Frame(size_t payload_size, uint8_t fill) {
  std::vector<uint8_t> frame(kHeaderSize + payload_size, fill);
  PutHeader(frame.data(), payload_size);
  return frame;
}

struct Feed {
  std::vector<std::vector<uint8_t>> messages;
  HeaderStatus status = HeaderStatus::kOk;
};

// Feeds the stream in pieces of at most `piece` bytes, as reads of that size would.
Feed FeedInPieces(FrameReader& reader, const std::vector<uint8_t>& stream, size_t piece) {
  Feed feed;
  // Stops at the first bad status, leaving the rest of the stream unfed. The loop advances only if
  // Space offers at least one byte each time.
  for (size_t at = 0; at < stream.size() && feed.status == HeaderStatus::kOk;) {
    FrameReader::Span space = reader.Space();
    size_t n = std::min({piece, space.size, stream.size() - at});
    std::memcpy(space.data, stream.data() + at, n);
    at += n;
    feed.status = reader.Consume(
        n, [&](const uint8_t* data, size_t size) { feed.messages.emplace_back(data, data + size); },
        [] { return true; });
  }
  return feed;
}

TEST(FrameReader, CutsAnyStreamIntoItsFrames) {
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<uint8_t> stream;
  // The fill is the low byte of the size (4100 gives 4), so a payload cut at the wrong place or
  // delivered out of order shows up in the comparison.
  for (size_t size : {size_t{1}, size_t{14}, kMaxPayload, size_t{4100}, size_t{2}, kMaxPayload}) {
    std::vector<uint8_t> frame = Frame(size, static_cast<uint8_t>(size));
    payloads.emplace_back(frame.begin() + kHeaderSize, frame.end());
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  // Pieces of 1 and 3 split the header, 4 ends exactly behind it and 5 takes one payload byte
  // along. With 1 << 20 only the reader's own space and the end of the stream bound a read.
  for (size_t piece :
       {size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{1000}, size_t{65535}, size_t{1} << 20}) {
    FrameReader reader(false);
    Feed feed = FeedInPieces(reader, stream, piece);
    EXPECT_EQ(feed.status, HeaderStatus::kOk) << piece;
    EXPECT_EQ(feed.messages, payloads) << "pieces of " << piece;
  }
}

TEST(FrameReader, StopsAtTheFirstBadHeader) {
  struct Case {
    std::vector<uint8_t> header;
    HeaderStatus status;
  };
  // The length field counts the header too, so 4 would mean an empty payload and is refused, like
  // the impossible 1 and 0. The first two cases carry a valid length of 9, which leaves the
  // version or the reserved byte as the only thing wrong.
  const Case cases[] = {{{2, 0, 0, 9}, HeaderStatus::kBadVersion},
                        {{3, 1, 0, 9}, HeaderStatus::kBadReserved},
                        {{3, 0, 0, 4}, HeaderStatus::kBadLength},
                        {{3, 0, 0, 1}, HeaderStatus::kBadLength},
                        {{3, 0, 0, 0}, HeaderStatus::kBadLength}};
  for (const Case& c : cases) {
    std::vector<uint8_t> stream = Frame(3, 7);
    stream.insert(stream.end(), c.header.begin(), c.header.end());
    // Five more bytes complete the frame of length 9, so those cases cannot pass merely because
    // data is lacking.
    stream.resize(stream.size() + 5, 0);
    FrameReader reader(false);
    // The stream is 7 + 4 + 5 = 16 bytes and arrives in one piece: the good frame must still be
    // delivered by the same Consume call that reports the bad header.
    Feed feed = FeedInPieces(reader, stream, 64);
    EXPECT_EQ(feed.status, c.status);
    EXPECT_EQ(feed.messages.size(), 1u);
  }
}

TEST(FrameReader, KeepsTheRestWhenTold) {
  std::vector<uint8_t> stream = Frame(3, 1);
  std::vector<uint8_t> second = Frame(3, 2);
  stream.insert(stream.end(), second.begin(), second.end());
  FrameReader reader(false);
  FrameReader::Span space = reader.Space();
  std::memcpy(space.data, stream.data(), stream.size());
  int delivered = 0;
  // Both frames are in the buffer, but the second callback turns false after the first delivery,
  // so Consume must hold back the second frame. Session::Pump relies on this to pause a client
  // between two buffered messages.
  reader.Consume(
      stream.size(), [&](const uint8_t*, size_t) { ++delivered; }, [&] { return delivered == 0; });
  EXPECT_EQ(delivered, 1);
}

TEST(FrameReader, RawModeHandsOutEachChunk) {
  FrameReader reader(true);
  std::vector<size_t> sizes;
  for (size_t n : {size_t{1}, size_t{700}, size_t{3}}) {
    // Space comes before each Consume, the order in which a session reads. Nothing is written into
    // the space, so only the chunk sizes are compared.
    reader.Space();
    reader.Consume(
        n, [&](const uint8_t*, size_t size) { sizes.push_back(size); }, [] { return true; });
  }
  // A chunk that arrives once the reader was told to stop is not handed out either.
  reader.Space();
  reader.Consume(
      5, [&](const uint8_t*, size_t size) { sizes.push_back(size); }, [] { return false; });
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 700, 3}));
}

// What a partial send leaves: the rest of the header, if any, then the rest of the payload.
TEST(Unsent, KeepsExactlyTheBytesNotYetSent) {
  const std::vector<uint8_t> payload = {10, 11, 12, 13, 14, 15};
  uint8_t header[kHeaderSize];
  PutHeader(header, payload.size());
  std::vector<uint8_t> whole(header, header + kHeaderSize);
  whole.insert(whole.end(), payload.begin(), payload.end());
  // Of the 10 bytes, 1 and 3 stop inside the header, 4 stops exactly between header and payload,
  // and 9 leaves just the last byte. After 5 the rest is 11 to 15. A complete send is not tried,
  // since SendDirect asks for a rest only when sent is less than the total.
  for (size_t sent : std::vector<size_t>{0, 1, 3, 4, 5, 9}) {
    EXPECT_EQ(Unsent(header, kHeaderSize, payload.data(), payload.size(), sent),
              std::vector<uint8_t>(whole.begin() + sent, whole.end()))
        << "sent " << sent;
  }
  // Raw mode: no header.
  for (size_t sent : std::vector<size_t>{0, 2, 5}) {
    EXPECT_EQ(Unsent(nullptr, 0, payload.data(), payload.size(), sent),
              std::vector<uint8_t>(payload.begin() + sent, payload.end()))
        << "raw, sent " << sent;
  }
}

TEST(Options, ParsesAddressAndItems) {
  struct Case {
    std::string text;
    std::string address;
    bool raw;
    std::error_code error;
  };
  // Item names and values match in either case, and an empty LAYER= counts as no layer. An item
  // without a value is malformed, not a shorthand for YES.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", false, {}},
      {"", "", false, {}},
      {",NOTPKT=YES", "", true, {}},
      {"10.0.0.1,notpkt=yes", "10.0.0.1", true, {}},
      {"10.0.0.1,NOTPKT=NO,LAYER=", "10.0.0.1", false, {}},
      {"10.0.0.1,LAYER=TLS", "10.0.0.1", false, asio::error::no_protocol_option},
      {"10.0.0.1,NOTPKT", "10.0.0.1", false, asio::error::invalid_argument},
      {"10.0.0.1,SPEED=9", "10.0.0.1", false, asio::error::invalid_argument},
  };
  for (const Case& c : cases) {
    Options options;
    EXPECT_EQ(ParseOptions(c.text, &options), c.error) << c.text;
    // After an error the contents of options are not checked, so callers can't count on them.
    if (c.error) continue;
    EXPECT_EQ(options.address, c.address) << c.text;
    EXPECT_EQ(options.raw, c.raw) << c.text;
  }
}

TEST(Settings, ReadsLimitsAndKeepsDefaultsForBadValues) {
  // Covers section names in another case, blanks around the equals sign, trailing comments and
  // CRLF line ends. Zero threads and a non-number keep their defaults, and IoThreads under [Other]
  // must not reach the transport settings.
  Settings s = ParseSettings(
      "; comment\r\n[transport]\r\nMaxConnections = 12\r\nSendQueueKB=8 ; small\r\n"
      "IoThreads=0\r\nKeepAliveSeconds=x\r\n[Other]\r\nIoThreads=9\r\n");
  Settings defaults;
  EXPECT_EQ(s.max_connections, 12);
  // The file gives kilobytes and the setting holds bytes: 8 becomes 8192.
  EXPECT_EQ(s.send_queue_limit, 8u * 1024);
  EXPECT_EQ(s.io_threads, defaults.io_threads);
  EXPECT_EQ(s.keepalive_idle_s, defaults.keepalive_idle_s);
}

TEST(Settings, FlowControlLimitsAndTheirDefaults) {
  Settings defaults;
  EXPECT_EQ(defaults.max_per_address, 32);
  EXPECT_EQ(defaults.max_unanswered, 64);
  EXPECT_EQ(defaults.first_message_timeout_ms, 10000);
  EXPECT_EQ(defaults.message_timeout_ms, 10000);
  Settings s = ParseSettings(
      "[Transport]\nMaxConnectionsPerAddress=3\nMaxUnanswered=1\n"
      "FirstMessageTimeoutMs=2500\nMessageTimeoutMs=99\n");
  EXPECT_EQ(s.max_per_address, 3);
  EXPECT_EQ(s.max_unanswered, 1);
  EXPECT_EQ(s.first_message_timeout_ms, 2500);
  EXPECT_EQ(s.message_timeout_ms, defaults.message_timeout_ms);  // below its least value
  // Zero must not get through: a session counts as saturated once its unanswered messages reach
  // this limit, so with 0 it would be paused before its first message.
  EXPECT_EQ(ParseSettings("[Transport]\nMaxUnanswered=0\n").max_unanswered, 64);
}

TEST(Settings, TagsByLongestPatternAndAllowList) {
  Settings s = ParseSettings(
      "[Tags]\n10.*=1\n10.1.*=2\n10.1.2.3=3\nbad=x\n[Transport]\nAllow=10.1.*, 192.168.0.7\n");
  struct Case {
    const char* address;
    int32_t tag;
    bool allowed;
  };
  const Case cases[] = {{"10.1.2.3", 3, true},      {"10.1.2.4", 2, true},
                        {"10.2.0.1", 1, false},     {"192.168.0.7", 0, true},
                        {"192.168.0.70", 0, false}, {"10.1.2.33", 2, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(s.TagFor(c.address), c.tag) << c.address;
    EXPECT_EQ(s.Allowed(c.address), c.allowed) << c.address;
  }
  // Without an Allow entry every address is admitted.
  EXPECT_TRUE(ParseSettings("").Allowed("1.2.3.4"));
}

}  // namespace
}  // namespace tpkt
