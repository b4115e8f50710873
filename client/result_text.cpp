#include "client/result_text.h"

#include <algorithm>
#include <iterator>

#include "abi/binding.h"
#include "abi/qk.h"
#include "abi/vx.h"
#include "protocol/layout.h"

namespace client {
namespace {

struct CodeText {
  int32_t code;
  const char* text;
};

constexpr CodeText kStoreTexts[] = {
    {qk_api::kOk, "no error"},
    {qk_api::kAbsent, "the data store is absent"},
    {qk_api::kOutOfBounds, "read or write beyond the bounds of the data store"},
    {qk_api::kUnknownType, "wrong identifier of the data store"},
    {qk_api::kReadFailed, "reading the data store failed"},
    {qk_api::kWriteFailed, "writing the data store failed"},
    {qk_api::kNotInitialised, "the store library is not initialised"},
    {qk_api::kNotLeader, "this service does not lead its group: try another"},
    {layout::kAccessDenied, "access denied by the service's rights"},
    {binding_api::kLibraryMissing, "the store library cannot be loaded"},
    {qk_api::kInternal, "internal error of the store library"},
    {binding_api::kEntryMissing, "the store library lacks a required entry point"},
};

constexpr CodeText kEnvelopeTexts[] = {
    {vx_api::kOk, "no error"},
    {vx_api::kUnsupportedType, "envelope type not supported"},
    {vx_api::kNoRoom, "not enough room for the output"},
    {vx_api::kBadEnvelope, "the envelope's signature does not match"},
    {binding_api::kLibraryMissing, "the envelope library cannot be loaded"},
    {vx_api::kInternalError, "internal error of the envelope library"},
    {binding_api::kEntryMissing, "the envelope library lacks a required entry point"},
};

// The array reference lets N follow the table, so adding an entry needs no other change.
template <size_t N>
std::string Lookup(const CodeText (&table)[N], int32_t code) {
  auto it = std::find_if(std::begin(table), std::end(table),
                         [code](const CodeText& entry) { return entry.code == code; });
  // Codes without an entry, negative ones included, get the general text.
  return it == std::end(table) ? "unknown error" : it->text;
}

}  // namespace

std::string StoreResultText(int32_t code) { return Lookup(kStoreTexts, code); }
std::string EnvelopeResultText(int32_t code) { return Lookup(kEnvelopeTexts, code); }

}  // namespace client
