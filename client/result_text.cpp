/*
 * Turns result codes into English texts by searching one of two fixed tables. The store and the
 * envelope number their errors separately, so the same code can mean different things: 1 is an
 * absent store in one and an unsupported type in the other.
 */
#include "client/result_text.h"

#include <algorithm>
#include <iterator>

#include "protocol/layout.h"

namespace client {
namespace {

struct CodeText {
  int32_t code;
  const char* text;
};

// The codes have gaps, so each entry carries its own code and its position means nothing.
constexpr CodeText kStoreTexts[] = {
    {0, "no error"},
    {1, "the data store is absent"},
    {2, "read or write beyond the bounds of the data store"},
    {3, "wrong identifier of the data store"},
    {5, "reading the data store failed"},
    {6, "writing the data store failed"},
    {7, "the store library is not initialised"},
    {layout::kAccessDenied, "access denied by the service's rights"},
    {252, "the store library cannot be loaded"},
    {254, "internal error of the store library"},
    {255, "the store library lacks a required entry point"},
};

constexpr CodeText kEnvelopeTexts[] = {
    {0, "no error"},
    {1, "envelope type not supported"},
    {8, "not enough room for the output"},
    {9, "the envelope's signature does not match"},
    {252, "the envelope library cannot be loaded"},
    {254, "internal error of the envelope library"},
    {255, "the envelope library lacks a required entry point"},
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
