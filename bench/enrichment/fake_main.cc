// The fake outside services of the tests as a process: prints its address,
// then serves until it is stopped.
#include "support/fake_outside.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

int main() {
  nq::testsupport::FakeOutside fake;
  std::printf("%s\n", fake.URL().c_str());
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
