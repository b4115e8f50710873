#pragma once
// Every entry point of the contracts, by name, with the bytes of arguments its stdcall name
// carries on 32-bit Windows ("name@bytes"). The build checks each export line of a library's
// .def file against this table (cmake/orl.cmake, orl_companion), so that a name or a byte
// count written there cannot drift from the function types here.
#include <cstddef>
#include <string_view>
#include <type_traits>

#include "abi/qk.h"
#include "abi/tpkt.h"
#include "abi/tracelink.h"
#include "abi/vx.h"

namespace abi_exports {

// Bytes one argument takes on the i686 stack, whatever the build's own target: a pointer 4,
// anything else its size rounded up to 4 (the log client's double time 8).
template <typename T>
constexpr size_t ArgumentBytes() {
  if constexpr (std::is_pointer_v<T>) {
    return 4;
  } else {
    return (sizeof(T) + 3) / 4 * 4;
  }
}

template <typename Proc>
struct Arguments;
template <typename R, typename... A>
struct Arguments<R(ORL_STDCALL*)(A...)> {
  static constexpr size_t kBytes = (size_t{0} + ... + ArgumentBytes<A>());
};

struct Entry {
  std::string_view name;
  size_t bytes;
};

template <typename Proc>
constexpr Entry Of(std::string_view name) {
  return {name, Arguments<Proc>::kBytes};
}

inline constexpr Entry kEntries[] = {
    Of<qk_api::InitializeProc>(qk_api::kInitializeEntry),
    Of<qk_api::FinalizeProc>(qk_api::kFinalizeEntry),
    Of<qk_api::ReadDataProc>(qk_api::kReadDataEntry),
    Of<qk_api::WriteDataProc>(qk_api::kWriteDataEntry),
    Of<qk_api::WriteDeferredProc>(qk_api::kWriteDeferredEntry),
    Of<qk_api::CommitProc>(qk_api::kCommitEntry),
    Of<qk_api::NoticesProc>(qk_api::kNoticesEntry),
    Of<vx_api::DataProc>(vx_api::kDataEntry),
    Of<vx_api::DataPeerProc>(vx_api::kDataPeerEntry),
    Of<vx_api::NoticesProc>(vx_api::kNoticesEntry),
    Of<tracelink_api::InitializeProc>(tracelink_api::kInitializeEntry),
    Of<tracelink_api::MessageToLogServerProc>(tracelink_api::kMessageToLogServerEntry),
    Of<tracelink_api::FinalizeProc>(tracelink_api::kFinalizeEntry),
    Of<tpkt_api::StartTPKTServerProc>(tpkt_api::kStartTPKTServerEntry),
    Of<tpkt_api::StopTPKTServerProc>(tpkt_api::kStopTPKTServerEntry),
    Of<tpkt_api::DisconnectClientProc>(tpkt_api::kDisconnectClientEntry),
    Of<tpkt_api::SendToAllProc>(tpkt_api::kSendToAllEntry),
    Of<tpkt_api::SendToClientProc>(tpkt_api::kSendToClientEntry),
    Of<tpkt_api::SendToProc>(tpkt_api::kSendToEntry),
    Of<tpkt_api::ReleaseMessageProc>(tpkt_api::kReleaseMessageEntry),
};

constexpr bool ParseBytes(std::string_view digits, size_t* bytes) {
  if (digits.empty()) return false;
  size_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  *bytes = value;
  return true;
}

// Whether an export line ("name" or "name@bytes") names an entry point of the contracts with
// exactly its argument bytes.
constexpr bool Matches(std::string_view line) {
  const size_t at = line.find('@');
  const std::string_view name = line.substr(0, at);
  for (const Entry& entry : kEntries) {
    if (entry.name != name) continue;
    if (at == std::string_view::npos) return true;
    size_t bytes = 0;
    return ParseBytes(line.substr(at + 1), &bytes) && bytes == entry.bytes;
  }
  return false;
}

// The table's own figures, from the contracts' text: a type that changed fails here first.
static_assert(Matches("qk_Initialize@4") && Matches("qk_ReadData@12"));
static_assert(Matches("DLL_MessageToLogServer@24"));
static_assert(!Matches("qk_Initialize@8") && !Matches("qk_Initialise@4") && !Matches("vxl_Data@"));

}  // namespace abi_exports
