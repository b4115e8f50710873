#include <iostream>

#include "platform/platform.h"
#include "tools/orl-admin/admin.h"

int main(int argc, char** argv) {
  return admin::Run(platform::CommandLineArguments(argc, argv), std::cout, std::cerr);
}
