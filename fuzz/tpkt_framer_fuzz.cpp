// The transport's receive buffer fed a byte stream in chunks of every size, as a socket hands
// it over. It must hand out exactly the frames that a plain reading of the stream finds, stop
// at the first bad header with that header's status, and always offer room for the next read.
//
// Input: flags (bit 0 raw mode, bit 1 stop after `limit` messages), limit, chunk seed, stream.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "companions/tpkt/framing.h"
#include "fuzz/support.h"

namespace {

using tpkt::HeaderStatus;
using Message = std::vector<uint8_t>;

struct Expected {
  std::vector<Message> messages;
  HeaderStatus status = HeaderStatus::kOk;
};

// The frames of the whole stream, read the plain way.
Expected ReadPlainly(const std::vector<uint8_t>& stream) {
  Expected expected;
  size_t at = 0;
  while (stream.size() - at >= tpkt::kHeaderSize) {
    const uint8_t* h = stream.data() + at;
    const size_t size = size_t{h[2]} << 8 | h[3];
    if (h[0] != 3)
      expected.status = HeaderStatus::kBadVersion;
    else if (h[1] != 0)
      expected.status = HeaderStatus::kBadReserved;
    else if (size <= tpkt::kHeaderSize)
      expected.status = HeaderStatus::kBadLength;
    if (expected.status != HeaderStatus::kOk || stream.size() - at < size) break;
    expected.messages.emplace_back(h + tpkt::kHeaderSize, h + size);
    at += size;
  }
  return expected;
}

// Chunk sizes from every range: single bytes, a header's worth, typical reads, whole frames.
class Chunks {
 public:
  explicit Chunks(uint8_t seed) : state_(seed * 2654435761u + 1) {}
  size_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    static constexpr size_t kRanges[] = {1, 3, 5, 64, 1500, 16384, 70000};
    return 1 + state_ % kRanges[(state_ >> 8) % std::size(kRanges)];
  }

 private:
  uint32_t state_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const uint8_t flags = input.U8();
  const bool raw = flags & 1;
  const size_t limit = flags & 2 ? input.U8() : SIZE_MAX;
  Chunks chunks(input.U8());
  const std::vector<uint8_t> stream = input.Rest();

  tpkt::FrameReader reader(raw);
  std::vector<Message> got, fed;
  HeaderStatus status = HeaderStatus::kOk;
  auto deliver = [&](const uint8_t* message, size_t length) {
    fuzz::Check(got.size() < limit, "a message was handed out after the reader was told to stop");
    got.emplace_back(message, message + length);
  };
  auto keep_going = [&] { return got.size() < limit; };
  // After the stop only the read already under way still arrives.
  bool read_after_stop = false;
  for (size_t at = 0; at < stream.size() && status == HeaderStatus::kOk && !read_after_stop;) {
    read_after_stop = !keep_going();
    const tpkt::FrameReader::Span space = reader.Space();
    fuzz::Check(space.size > 0, "no room for the next read");
    const size_t n = std::min({chunks.Next(), space.size, stream.size() - at});
    std::memcpy(space.data, stream.data() + at, n);
    at += n;
    fed.emplace_back(stream.begin() + at - n, stream.begin() + at);
    status = reader.Consume(n, deliver, keep_going);
  }

  if (raw) {
    // Each read is one message, as it came.
    fuzz::Check(status == HeaderStatus::kOk, "raw mode judged a header");
    const size_t reads = std::min(limit, fed.size());
    fuzz::Check(got == std::vector<Message>(fed.begin(), fed.begin() + reads),
                "raw messages differ from the reads");
    return 0;
  }
  const Expected expected = ReadPlainly(stream);
  const size_t wanted = std::min(limit, expected.messages.size());
  fuzz::Check(got.size() == wanted, "a different number of frames was handed out");
  fuzz::Check(std::equal(got.begin(), got.end(), expected.messages.begin()),
              "a frame was handed out with other bytes");
  if (limit > expected.messages.size() && expected.status != HeaderStatus::kOk) {
    fuzz::Check(status == expected.status, "a bad header was missed or judged otherwise");
  } else {
    fuzz::Check(status == HeaderStatus::kOk, "a good stream was judged bad");
  }
  return 0;
}
