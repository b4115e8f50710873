#pragma once
// The outer envelope of a request and of its answer, in one place: the lane opens it into the
// request record, the worker makes the answer's for the key that opened it.
#include <cstdint>
#include <span>
#include <vector>

struct TSecurityRequest;

// The outer envelope's type for a client of this class (the transport's tag).
int32_t OuterEnvelopeType(uint16_t tag);

// Opens the message into the record, whose Identity names the client: DecodeResult, and when
// the envelope opened, its data, length, command and the token of the key that opened it.
// Never fails on a bad message: a record refused keeps no data.
void OpenOuterEnvelope(TSecurityRequest& request, const void* data, int32_t size);

// Makes the answer's envelope for the request's client and key into `out`, whose room is
// kept from one answer to the next; false when none can be made.
bool MakeOuterEnvelope(const TSecurityRequest& request, std::span<const uint8_t> answer,
                       std::vector<uint8_t>& out);
