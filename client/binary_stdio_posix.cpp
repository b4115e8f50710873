#include "client/binary_stdio.h"

namespace client {
// POSIX streams never translate.
void UseBinaryStdio() {}
}  // namespace client
