// Runs a program found on the search path with fixed arguments and no shell,
// its standard output and error collected together, and kills its process
// group once a time limit has passed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace nq::rulecheck {

struct ProgramRun {
  bool not_found = false;  // no such program on the search path
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;      // -1 when it did not exit normally
  std::string output;      // standard output and error as they came
  std::string failure;     // why it did not start or end normally
  bool ok() const { return started && !timed_out && exit_code == 0; }
};

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit);

}  // namespace nq::rulecheck
