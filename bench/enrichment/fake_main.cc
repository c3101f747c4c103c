// The fake outside services of the tests as a process: prints its address,
// then serves until it is stopped. An argument sets the largest request body
// it takes, in bytes (1 MiB by default).
#include "support/fake_outside.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv) {
  nq::testsupport::FakeOutside fake(argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1u << 20);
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
