// A library for the loader tests: one entry point, in the outside libraries' convention.
#include "binding/testing/loader_probe.h"

#include <type_traits>

ORL_EXPORT int ORL_STDCALL LoaderProbeAnswer() { return 42; }

static_assert(std::is_same_v<decltype(&LoaderProbeAnswer), loader_probe::AnswerProc>);
