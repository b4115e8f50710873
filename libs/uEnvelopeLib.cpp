#include "libs/uEnvelopeLib.h"

#include <exception>

#include "abi/vx.h"
#include "binding/uLibraryLoader.h"

namespace {

std::string library_name = vx_api::kLibraryName;
platform::LibHandle library = nullptr;
vx_api::DataProc vxl_data = nullptr;
vx_api::DataPeerProc vxl_data_peer = nullptr;  // optional: null in a library without it
vx_api::NoticesProc vxl_notices = nullptr;     // optional

}  // namespace

void LoadEnvelopeLibrary() {
  if (library) return;
  library = LoadLib(library_name);
  vxl_notices = FindLibEntry<vx_api::NoticesProc>(library, vx_api::kNoticesEntry);
  vxl_data = GetLibEntry<vx_api::DataProc>(library, vx_api::kDataEntry);
  vxl_data_peer = FindLibEntry<vx_api::DataPeerProc>(library, vx_api::kDataPeerEntry);
}

bool TryLoadEnvelopeLibrary() {
  try {
    LoadEnvelopeLibrary();
    return true;
  } catch (...) {
    return false;
  }
}

int32_t CheckEnvelopeLibrary() {
  if (library) return 0;
  return TryLoadEnvelopeLibrary() ? 0 : binding_api::kLibraryMissing;
}

void FreeEnvelopeLibrary() {
  if (!library) return;
  FreeLib(library);
  library = nullptr;
  vxl_data = nullptr;
  vxl_data_peer = nullptr;
  vxl_notices = nullptr;
}

int32_t EnvelopeData(int32_t Type, uint32_t Direction, const void* InData, uint32_t InLen,
                     void* OutData, uint16_t* OutLen) {
  const int32_t code = CheckEnvelopeLibrary();
  if (code != 0) return code;
  if (!library || !vxl_data) return binding_api::kEntryMissing;
  return vxl_data(Type, Direction, InData, InLen, OutData, OutLen);
}

int32_t EnvelopeDataPeer(int32_t Type, uint32_t Direction, uint32_t* Peer, const void* InData,
                         uint32_t InLen, void* OutData, uint16_t* OutLen) {
  const int32_t code = CheckEnvelopeLibrary();
  if (code != 0) return code;
  if (!library || !vxl_data) return binding_api::kEntryMissing;
  if (vxl_data_peer) return vxl_data_peer(Type, Direction, Peer, InData, InLen, OutData, OutLen);
  // Without it the library makes for the peer whose envelope opened last: no token to keep,
  // and a make is the contract's own.
  const bool make_if_known = (Direction & 0xFF) == vx_api::kEncodeForPeerIfKnown;
  const int32_t result =
      vxl_data(Type, make_if_known ? vx_api::kEncode : Direction, InData, InLen, OutData, OutLen);
  if (result == vx_api::kOk && (Direction & 0xFF) == vx_api::kDecode) *Peer = 0;
  return result;
}

std::vector<std::string> EnvelopeNotices() {
  std::vector<std::string> lines;
  if (!library || !vxl_notices) return lines;
  std::vector<uint8_t> text;
  if (vx_api::TwoPass(vxl_notices, &text) != vx_api::kOk) return lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = at;
    while (end < text.size() && text[end] != '\n') ++end;
    lines.emplace_back(text.begin() + static_cast<std::ptrdiff_t>(at),
                       text.begin() + static_cast<std::ptrdiff_t>(end));
    at = end + 1;
  }
  return lines;
}

// A library already loaded stays in use; the name counts from the next load after a free.
void SetEnvelopeLibraryNameForTests(const std::string& name) { library_name = name; }
