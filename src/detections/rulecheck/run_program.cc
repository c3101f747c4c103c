/*
 * Spawns the program with its output on a pipe, drains the pipe until end of file or the deadline,
 * then polls for the exit under that same deadline. Running past it in either loop leads to one
 * place that kills the group and reaps the child. Problems come back in the ProgramRun fields,
 * where started tells a failed start from a failed run.
 */
#include "detections/rulecheck/run_program.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nq::rulecheck {
namespace {

// What is kept of the program's output; the rest is read and dropped.
constexpr size_t kOutputCap = 64 * 1024;

struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit) {
  ProgramRun run;
  int p[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copies that dup2 makes on 1 and
  // 2 lose the flag and stay open.
  if (::pipe2(p, O_CLOEXEC) != 0) {
    run.failure = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  Fd rd{p[0]}, wr{p[1]};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, wr.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, wr.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that a kill reaches what it started too.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The program gets an empty environment; the search for it still uses this process's own PATH.
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // Our write end must go before the read loop, or end of file would never arrive even after the
  // program has exited.
  wr.Close();
  if (rc != 0) {
    run.not_found = rc == ENOENT;
    run.failure = "exec: \"" + program + "\": " + std::strerror(rc);
    return run;
  }
  run.started = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd pfd{rd.fd, POLLIN, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) continue;  // the deadline is tested above
    const ssize_t got = ::read(rd.fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;  // every writer has closed
    // Reading goes on past the cap so that the program never blocks on a full pipe; with 65000
    // bytes kept, a read of 4096 adds only 536.
    if (run.output.size() < kOutputCap) run.output.append(buf, std::min<size_t>(got, kOutputCap - run.output.size()));
  }
  int status = 0;
  // The output has ended; the program may still be running until the limit.
  while (!run.timed_out) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      run.timed_out = true;
      break;
    }
    ::usleep(2000);
  }
  if (run.timed_out) {
    ::kill(-pid, SIGKILL);
    // SIGKILL cannot be caught, so this wait without a deadline ends soon, and it leaves no zombie
    // behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (run.timed_out) {
    run.failure = "timed out";
    return run;
  }
  if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
    if (run.exit_code != 0) run.failure = "exit status " + std::to_string(run.exit_code);
  } else if (WIFSIGNALED(status)) {
    run.failure = std::string("signal: ") + ::strsignal(WTERMSIG(status));
  }
  return run;
}

}  // namespace nq::rulecheck
