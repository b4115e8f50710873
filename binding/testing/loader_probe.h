#pragma once
// The probe library's one entry point, as the loader tests bind it.
#include "platform/callconv.h"

namespace loader_probe {

using AnswerProc = int(ORL_STDCALL*)();

}  // namespace loader_probe
