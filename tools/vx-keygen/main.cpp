/*
 * Hands the arguments after the program name to the key tool.
 */
#include <iostream>

#include "tools/vx-keygen/keygen.h"

int main(int argc, char** argv) {
  return vx::keygen::Run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
