// ORL: the service, its installer and its controller in one executable.
#include <cstdio>
#include <exception>

#include "platform/platform.h"
#include "service/service_task.h"

int main(int argc, char** argv) {
  try {
    return RunProgram(platform::CommandLineArguments(argc, argv)) ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
