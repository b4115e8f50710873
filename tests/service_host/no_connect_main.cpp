// A service host that, started without arguments (as the service manager starts it), ends at
// once instead of connecting, so that the start of a freshly installed service fails.
#include "platform/platform.h"
#include "service/service_task.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = platform::CommandLineArguments(argc, argv);
  if (arguments.empty()) return 3;
  return RunProgram(arguments) ? 0 : 1;
}
