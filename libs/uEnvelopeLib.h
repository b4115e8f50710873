#pragma once
// Run-time binding of the envelope library VX.dll: its one entry point vxl_Data behind a
// guarded call, and the texts of its result codes; and two optional entry points of ours,
// looked up beside it, whose absence leaves the binding as it was: vxl_DataPeer (answers made
// for the key that asked) and vxl_Notices (what the library has to say, for the log).
//
// States: Unbound (no library) — every EnvelopeData makes one binding attempt and answers 252
// when it fails; Bound — the library answers; Half-bound (loaded, vxl_Data missing) — 255 on
// every call, with no new attempt, until FreeEnvelopeLibrary. The state is not locked: it
// changes only at server start and stop, when no envelope call is in flight.
#include <cstdint>
#include <string>
#include <vector>

#include "abi/vx.h"

// Loads "VX.dll" (plain name, then beside the executable) and looks up "vxl_Data"; raises the
// load or look-up exception. Does nothing while the library is loaded.
void LoadEnvelopeLibrary();
// LoadEnvelopeLibrary with every exception swallowed.
bool TryLoadEnvelopeLibrary();
// 0 when the library is loaded, else one binding attempt: 0 or 252.
int32_t CheckEnvelopeLibrary();
void FreeEnvelopeLibrary();

// The guarded call: arguments pass to vxl_Data unchanged (Direction: vx_api::kEncode or
// kDecode).
int32_t EnvelopeData(int32_t Type, uint32_t Direction, const void* InData, uint32_t InLen,
                     void* OutData, uint16_t* OutLen);

// The guarded call with the peer named (vx_api::DataPeerProc): through vxl_DataPeer when the
// library has it, else through vxl_Data, an open then giving the token 0 and a make ignoring
// *Peer. Peer is never null.
int32_t EnvelopeDataPeer(int32_t Type, uint32_t Direction, uint32_t* Peer, const void* InData,
                         uint32_t InLen, void* OutData, uint16_t* OutLen);

// The library's pending notices, one line each, taken from it; none when it is not bound or
// has no vxl_Notices. Cheap when none is pending: one sizing call.
std::vector<std::string> EnvelopeNotices();

// The Windows-1251 text of a result code; "Неизвестная ошибка." for codes outside the table.
std::string EnvelopeErrorText(int32_t Code);

// Tests bind stand-ins through the very same path under another name; "VX.dll" otherwise.
void SetEnvelopeLibraryNameForTests(const std::string& name);
