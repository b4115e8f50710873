/*
 * Calls UseBinaryStdio first, then hands arguments and streams to RunCli, whose result is the exit
 * code.
 */
#include <iostream>

#include "client/binary_stdio.h"
#include "client/cli.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  client::UseBinaryStdio();
  return client::RunCli(platform::CommandLineArguments(argc, argv), client::DefaultSettingsPath(),
                        std::cin, std::cout, std::cerr);
}
