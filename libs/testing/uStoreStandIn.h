#pragma once
// What the stand-in store library remembers of its calls; the tests read it through the
// stand-in's own entry point StandIn_State.
#include <cstdint>

struct TStoreStandInState {
  int32_t Calls[4];  // qk_Initialize, qk_Finalize, qk_ReadData, qk_WriteData
  uint32_t LastType;
  const void* LastBuffer;
  uint32_t LastOffset;
  uint32_t LastLength;
  int32_t Result;  // what every entry point answers
};

enum TStoreEntry { kInitialize, kFinalize, kReadData, kWriteData };
