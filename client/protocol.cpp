/*
 * Builds read and write requests and checks the answers to them, using the field positions from
 * the layout header. Both builders share MakeRequest, which writes the common header. The parsers
 * check size and command before they fill *out, and report a mismatch as text. Result codes other
 * than 0 are not mistakes here: they are passed on for the caller to judge.
 */
#include "client/protocol.h"

#include <algorithm>

#include "protocol/layout.h"

namespace client {
namespace {

// The header filled in, with room for data_size bytes behind it.
std::vector<uint8_t> MakeRequest(uint8_t command, uint8_t data_type, uint16_t offset,
                                 uint16_t length, size_t data_size) {
  // Value-initialised, so bytes that are not set below are zero.
  std::vector<uint8_t> request(layout::kHeaderSize + data_size);
  request[layout::kCommandAt] = command;
  request[layout::kDataEnvelopeTypeAt] = data_type;
  layout::PutU16(&request[layout::kOffsetAt], offset);
  layout::PutU16(&request[layout::kLengthAt], length);
  return request;
}

std::string WrongCommand(uint8_t got, uint8_t expected) {
  // std::to_string widens the bytes to int, so they appear as numbers and not as characters.
  return "answer carries command " + std::to_string(got) + ", expected " + std::to_string(expected);
}

}  // namespace

std::vector<uint8_t> MakeReadRequest(uint8_t data_type, uint16_t offset, uint16_t length) {
  return MakeRequest(layout::kCommandRead, data_type, offset, length, 0);
}

// Length counts the sealed bytes, not the plain block inside: 300 sealed bytes give Length 300
// and, with the 6-byte header, a request of 306 bytes.
std::vector<uint8_t> MakeWriteRequest(uint8_t data_type, uint16_t offset,
                                      std::span<const uint8_t> sealed_block) {
  auto request = MakeRequest(layout::kCommandWrite, data_type, offset,
                             static_cast<uint16_t>(sealed_block.size()), sealed_block.size());
  std::copy(sealed_block.begin(), sealed_block.end(), request.begin() + layout::kHeaderSize);
  return request;
}

std::string ParseReadAnswer(std::span<const uint8_t> answer, uint8_t data_type, ReadAnswer* out) {
  // Comes first because the checks below read fixed positions of the header.
  if (answer.size() < layout::kReadAnswerHeaderSize) {
    return "read answer of " + std::to_string(answer.size()) +
           " bytes is shorter than its 8-byte header";
  }
  const uint8_t* at = answer.data();
  if (at[layout::kCommandAt] != layout::kCommandRead) {
    return WrongCommand(at[layout::kCommandAt], layout::kCommandRead);
  }
  if (at[layout::kDataEnvelopeTypeAt] != data_type) {
    return "answer carries data envelope type " + std::to_string(at[layout::kDataEnvelopeTypeAt]) +
           ", expected " + std::to_string(data_type);
  }
  const size_t data_length = layout::GetU16(at + layout::kReadDataLengthAt);
  // The size must match exactly, so both missing and surplus bytes are refused: 3 announced bytes
  // need an answer of 11.
  if (answer.size() != layout::kReadAnswerHeaderSize + data_length) {
    return "read answer of " + std::to_string(answer.size()) + " bytes announces " +
           std::to_string(data_length) + " data bytes";
  }
  out->store_result = layout::GetU16(at + layout::kReadStoreResultAt);
  out->envelope_result = layout::GetU16(at + layout::kReadEnvelopeResultAt);
  // A view into the answer, not a copy: the caller must keep the answer's bytes alive while using
  // it.
  out->sealed_data = answer.subspan(layout::kReadAnswerHeaderSize);
  return {};
}

std::string ParseWriteAnswer(std::span<const uint8_t> answer, WriteAnswer* out) {
  // A write answer has one fixed size and does not name the data type, so only the command is left
  // to compare.
  if (answer.size() != layout::kWriteAnswerSize) {
    return "write answer of " + std::to_string(answer.size()) + " bytes, expected " +
           std::to_string(layout::kWriteAnswerSize);
  }
  if (answer[layout::kCommandAt] != layout::kCommandWrite) {
    return WrongCommand(answer[layout::kCommandAt], layout::kCommandWrite);
  }
  out->store_result = layout::GetU16(&answer[layout::kWriteStoreResultAt]);
  out->envelope_result = layout::GetU16(&answer[layout::kWriteEnvelopeResultAt]);
  return {};
}

}  // namespace client
