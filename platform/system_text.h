#pragma once
#include <cstdint>
#include <string>

// The system's message text for an error code as the console and error lines quote it:
// trailing control characters, blanks and full stops removed; empty when the system has no
// text or the text does not fit 256 characters.
std::string SystemErrorText(uint32_t code);
// The same rules applied to a text already read from the system.
std::string TrimmedErrorText(std::string text);
