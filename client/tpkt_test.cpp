/*
 * Checks framing from both ends: the headers AppendFrame writes, held against expected bytes and
 * the transport's framer, and the payloads Deframer recovers. Payload makes predictable contents
 * and Deframe replays a stream in pieces of one size. Where the status after a single Feed
 * matters, the tests drive Deframer by hand.
 */
#include "client/tpkt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "companions/tpkt/framing.h"

namespace client::tpkt {
namespace {

// Counts up from seed and wraps after 255, so lost or shifted bytes show up in a comparison.
std::vector<uint8_t> Payload(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), seed);
  return bytes;
}

// Feeds the stream in pieces of the given size and collects every payload handed out.
std::vector<std::vector<uint8_t>> Deframe(const std::vector<uint8_t>& stream, size_t piece,
                                          Deframer::Status* last) {
  Deframer deframer;
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; at < stream.size(); at += piece) {
    deframer.Feed(stream.data() + at, std::min(piece, stream.size() - at));
    std::span<const uint8_t> payload;
    // One piece can complete several frames, so Next runs until it has no more. Each payload is
    // copied because its span points into the deframer's buffer, which the next Feed changes. An
    // empty stream leaves *last unwritten.
    while ((*last = deframer.Next(&payload)) == Deframer::Status::kFrame) {
      frames.emplace_back(payload.begin(), payload.end());
    }
  }
  return frames;
}

TEST(Tpkt, HeaderCountsItselfBigEndian) {
  struct Case {
    size_t payload;
    uint8_t high, low;
  };
  // The totals are 5, 256 and 65535: the smallest frame, the first to need the high length byte,
  // and the largest that 16 bits can hold.
  for (const Case& c : {Case{1, 0x00, 0x05}, Case{252, 0x01, 0x00}, Case{65531, 0xFF, 0xFF}}) {
    std::vector<uint8_t> frame;
    ASSERT_TRUE(AppendFrame(Payload(c.payload, 0), &frame));
    ASSERT_EQ(frame.size(), c.payload + kHeaderSize);
    EXPECT_EQ(frame[0], 3);
    EXPECT_EQ(frame[1], 0);
    EXPECT_EQ(frame[2], c.high) << c.payload;
    EXPECT_EQ(frame[3], c.low) << c.payload;
  }
}

// The transport's framer, linked into the same program, reads what this one writes and
// writes the same header.
TEST(Tpkt, TheTransportsFramerAgreesOnTheHeader) {
  for (size_t payload : {size_t{1}, size_t{252}, kMaxPayload}) {
    std::vector<uint8_t> frame;
    ASSERT_TRUE(AppendFrame(Payload(payload, 0), &frame));
    size_t frame_size = 0;
    EXPECT_EQ(::tpkt::CheckHeader(frame.data(), &frame_size), ::tpkt::HeaderStatus::kOk);
    EXPECT_EQ(frame_size, frame.size());
    uint8_t header[::tpkt::kHeaderSize];
    ::tpkt::PutHeader(header, payload);
    // The array has the transport's header size, while the comparison covers the client's
    // kHeaderSize bytes.
    EXPECT_TRUE(std::equal(header, header + kHeaderSize, frame.begin())) << payload;
  }
}

TEST(Tpkt, RefusesPayloadsThatDoNotFit) {
  // The byte already present shows that a refused append neither adds to nor clears the output.
  std::vector<uint8_t> frame = {9};
  EXPECT_FALSE(AppendFrame({}, &frame));
  EXPECT_FALSE(AppendFrame(Payload(kMaxPayload + 1, 0), &frame));
  EXPECT_EQ(frame, std::vector<uint8_t>{9});
}

TEST(Tpkt, AnySplitOfTheStreamGivesTheSameFrames) {
  const std::vector<std::vector<uint8_t>> sent = {Payload(1, 7), Payload(4096, 1),
                                                  Payload(kMaxPayload, 3), Payload(13, 9)};
  std::vector<uint8_t> stream;
  for (const auto& payload : sent) ASSERT_TRUE(AppendFrame(payload, &stream));
  // Pieces of 1 to 3 bytes split headers and 4 parts the first header from its payload. 4099 is
  // one short of the 4096-byte payload's frame, 65535 is the largest frame, and the last size
  // delivers everything at once.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{4099},
                       size_t{65535}, stream.size()}) {
    Deframer::Status last;
    EXPECT_EQ(Deframe(stream, piece, &last), sent) << "pieces of " << piece;
    EXPECT_EQ(last, Deframer::Status::kNeedMore);
  }
}

TEST(Tpkt, ManyFramesInOneChunk) {
  std::vector<std::vector<uint8_t>> sent;
  std::vector<uint8_t> stream;
  for (size_t i = 1; i <= 300; ++i) {
    // Sizes run from 1 to 17, and the changing seed tells frames of equal size apart. With a
    // single Feed, Next has to find all 300 frames by moving start_ alone.
    sent.push_back(Payload(i % 17 + 1, static_cast<uint8_t>(i)));
    ASSERT_TRUE(AppendFrame(sent.back(), &stream));
  }
  Deframer::Status last;
  EXPECT_EQ(Deframe(stream, stream.size(), &last), sent);
}

TEST(Tpkt, PartialFrameWaitsForTheRest) {
  std::vector<uint8_t> stream;
  ASSERT_TRUE(AppendFrame(Payload(10, 0), &stream));
  Deframer deframer;
  std::span<const uint8_t> payload;
  // The frame has 14 bytes: 3 are less than a header, 10 more leave it one byte short, and the
  // last completes it.
  deframer.Feed(stream.data(), 3);
  EXPECT_EQ(deframer.Next(&payload), Deframer::Status::kNeedMore);
  deframer.Feed(stream.data() + 3, stream.size() - 4);
  EXPECT_EQ(deframer.Next(&payload), Deframer::Status::kNeedMore);
  deframer.Feed(&stream.back(), 1);
  ASSERT_EQ(deframer.Next(&payload), Deframer::Status::kFrame);
  EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.end()), Payload(10, 0));
  EXPECT_EQ(deframer.Buffered(), 0u);
}

TEST(Tpkt, BadHeaderIsFinalUntilReset) {
  const std::vector<std::vector<uint8_t>> bad = {
      {2, 0, 0, 6, 1, 2},  // version
      {3, 1, 0, 6, 1, 2},  // reserved byte
      {3, 0, 0, 4},        // no payload
      {3, 0, 0, 0},        // shorter than its header
  };
  std::vector<uint8_t> good;
  ASSERT_TRUE(AppendFrame(Payload(2, 0), &good));
  for (const auto& header : bad) {
    Deframer deframer;
    std::span<const uint8_t> payload;
    deframer.Feed(header.data(), header.size());
    EXPECT_EQ(deframer.Next(&payload), Deframer::Status::kBadHeader);
    // Even a whole good frame is refused now, since the deframer remembers the bad header.
    deframer.Feed(good.data(), good.size());
    EXPECT_EQ(deframer.Next(&payload), Deframer::Status::kBadHeader);
    // Reset must drop the buffered bytes as well as the flag, or the old header would be read
    // again ahead of the good frame.
    deframer.Reset();
    deframer.Feed(good.data(), good.size());
    EXPECT_EQ(deframer.Next(&payload), Deframer::Status::kFrame);
  }
}

}  // namespace
}  // namespace client::tpkt
