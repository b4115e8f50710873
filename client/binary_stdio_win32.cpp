/*
 * Switches both streams to binary; text mode would end input at Ctrl-Z.
 */
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "client/binary_stdio.h"

namespace client {
void UseBinaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}
}  // namespace client
