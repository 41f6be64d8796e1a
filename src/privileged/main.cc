// stowline-root: see root_side.h. It takes no option: every place it uses is
// fixed at build time, so its caller cannot point it elsewhere.
#include <sys/stat.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "privileged/root_side.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Files it makes get exactly the modes it sets.
  ::umask(077);
  try {
    // Its one line goes to standard output, which the tool captures into its log.
    return privileged::RunRootSide(privileged::RootPaths(), args, std::cout);
  } catch (const std::exception& e) {
    std::cerr << "stowline-root: " << e.what() << "\n";
    return privileged::kExitFailed;
  }
}
