/*
 * Hands the standard streams and the arguments after the program name to RunCommandLine and exits
 * with its result.
 */
#include <iostream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  nexadel::platform::PrepareProcess();
  std::ios::sync_with_stdio(false);
  // With argc 0 nothing is skipped, so the range stays valid.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return nexadel::app::RunCommandLine(args, std::cin, std::cout, std::cerr);
}
