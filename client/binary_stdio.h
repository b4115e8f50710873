#pragma once
// Blocks are raw bytes: standard input and output must not translate line ends.
namespace client {
void UseBinaryStdio();
}
