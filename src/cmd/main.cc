#include "cmd/commands.h"

#include <iostream>

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(true);
  auto root = nq::cmd::BuildRootCommand();
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = nq::cli::Command::Execute(*root, args, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
