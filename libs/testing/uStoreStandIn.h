#pragma once
// What the stand-in store library remembers of its calls; the tests read it through the
// stand-in's own entry point StandIn_State.
#include <cstdint>

struct TStoreStandInState {
  // qk_Initialize, qk_Finalize, qk_ReadData, qk_WriteData, qk_WriteDeferred, qk_Commit
  int32_t Calls[6];
  uint32_t LastType;
  const void* LastBuffer;
  uint32_t LastOffset;
  uint32_t LastLength;
  int32_t Result;  // what every entry point but qk_Commit answers
  int32_t CommitResult;
  // Non-zero: reads and writes of both kinds go to Kept, as a store would keep them.
  int32_t Keeps;
  uint8_t Kept[65536];
  // Non-zero: the n-th commit (from 1) waits until CommitsAllowed reaches n, at most 60 s.
  // Both counts are atomic: the test and the caller's thread share them.
  int32_t HoldsCommits;
  int32_t CommitsAllowed;
  int32_t CommitsEntered;
  // What qk_Notices tells once, as the library would (LF-separated lines); empty: nothing.
  char Notices[256];
};

enum TStoreEntry { kInitialize, kFinalize, kReadData, kWriteData, kWriteDeferred, kCommit };
