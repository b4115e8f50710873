#pragma once
// A scripted stand-in for the transport library: the component's tests set what its entry
// points answer, read what they were given, and fire its callbacks themselves.
#include <cstdint>

#include "abi/tpkt.h"

enum StandInEntry {
  kStartEntry,
  kStopEntry,
  kDisconnectEntry,
  kSendToAllEntry,
  kSendEntry,
  kSendToEntry,
  kReleaseEntry,  // optional: the stand-in built with OMIT_ReleaseMessage lacks it
  kEntryCount
};

struct StandInState {
  // What each entry point answers; after -1 it leaves its error code.
  int32_t result[kEntryCount] = {7, 0, 0, 0, 0, 0, 0};
  uint32_t error[kEntryCount] = {};
  // What the calls were given.
  int32_t calls[kEntryCount] = {};
  char options[256] = {};
  int32_t port = 0;
  int32_t handle = 0;  // of the last call that takes one
  int32_t client = 0;
  const void* data = nullptr;
  int32_t size = 0;
  // The callbacks of the last start.
  tpkt_api::NotifyProc notify = nullptr;
  tpkt_api::DataProc data_proc = nullptr;
  tpkt_api::ConnectProc connect = nullptr;
  tpkt_api::DisconnectProc disconnect = nullptr;
  // Free for the tests: it survives as long as the library stays loaded.
  int32_t marker = 0;
};

using StandInStateProc = StandInState*(ORL_STDCALL*)();

// The calls of the optional ReleaseMessage (result[kReleaseEntry] is what it answers), kept
// apart from the state above: the worker makes them from its own thread.
struct StandInReleases {
  int32_t count = 0;
  int32_t handle = 0;  // of the last
  int32_t client = 0;
};
// Copies them out; with reset set, starts counting afresh.
using StandInGetReleasesProc = void(ORL_STDCALL*)(StandInReleases* out, int32_t reset);

// The messages SendToClient was given, the first kBytes of each, kept apart under a lock of
// their own like the releases: the worker sends from its own thread.
struct StandInSends {
  static constexpr int32_t kMost = 64, kBytes = 64;
  int32_t count = 0;  // all of them, also those beyond kMost that are not kept
  int32_t client[kMost] = {};
  int32_t size[kMost] = {};
  uint8_t data[kMost][kBytes] = {};
};
using StandInGetSendsProc = void(ORL_STDCALL*)(StandInSends* out, int32_t reset);
