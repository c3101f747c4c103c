/*
 * Runs nqdb as a child process whose output goes to two files in its working directory, from which
 * Stdout and Stderr read it back. The constructor settles the directory, arguments and environment
 * before it forks. WaitReady and Stop may each collect the child's exit, and exit_code_ keeps the
 * outcome: while it is -2 the child has not been reaped, and once it has another value no signal
 * goes to pid_, which the system may have reused. The destructor ends a running child before it
 * removes a directory of its own.
 */
#include "nqdb_process.h"

#include "http_probe.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace nq::e2e {
namespace {

// A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

NqdbProcess::NqdbProcess(std::vector<std::string> args, Env env, std::string workdir, std::string binary) {
  if (workdir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nqdb-e2e.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // Only a directory made here is removed by the destructor; one passed in stays with its
    // contents.
    own_dir_ = true;
  } else {
    dir_ = std::move(workdir);
  }
  std::vector<std::string> argv_s = {binary.empty() ? std::string(NQDB_BINARY) : binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // A clean environment: nothing of the runner's NQDB_ or LOG_LEVEL leaks in.
  // A PATH the test gives replaces the default one.
  std::vector<std::string> env_s = {"HOME=" + dir_};
  bool has_path = false;
  // Without this check the child would get two PATH entries.
  for (const auto& [k, v] : env) has_path = has_path || k == "PATH";
  if (!has_path) env_s.push_back("PATH=/usr/bin:/bin");
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  pid_ = ::fork();
  if (pid_ == 0) {
    // The child leaves with _exit so that it does not run the exit handlers or flush the buffers
    // it shares with the test runner.
    if (::chdir(dir_.c_str()) != 0) _exit(127);
    // The relative names land in dir_ because of the chdir before. A second process started in the
    // same directory truncates the output of the first.
    int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv, envp;
    // The pointers refer into argv_s and env_s, which must stay unchanged until execve, and both
    // arrays must end in a null pointer.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails.
    _exit(127);
  }
}

NqdbProcess::~NqdbProcess() {
  if (exit_code_ == -2 && pid_ > 0) Stop(SIGKILL, std::chrono::seconds(5));
  if (own_dir_) {
    std::error_code ec;
    // The overload with an error code does not throw, which matters in a destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

bool NqdbProcess::WaitReady(uint16_t port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto r = probe::Fetch(port, "GET", "/livez", {}, {}, std::chrono::seconds(2));
    if (r.ok && r.status == 200) return true;
    int status = 0;
    if (exit_code_ == -2 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      // An end by signal is 128 plus its number, so SIGKILL (9) gives 137. Stop later returns this
      // stored code without waiting again.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void NqdbProcess::Signal(int sig) {
  if (exit_code_ == -2) ::kill(pid_, sig);
}

int NqdbProcess::Stop(int sig, std::chrono::milliseconds timeout) {
  if (exit_code_ != -2) return exit_code_;
  if (sig) ::kill(pid_, sig);
  auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      // The blocking wait after the kill has reaped the child, so -1 stands for the timeout and
      // not for a process still running.
      exit_code_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string NqdbProcess::Stdout() const { return ReadFile(dir_ + "/stdout.txt"); }
std::string NqdbProcess::Stderr() const { return ReadFile(dir_ + "/stderr.txt"); }

RunResult RunNqdb(std::vector<std::string> args, Env env) {
  NqdbProcess p(std::move(args), std::move(env));
  RunResult r;
  r.code = p.Wait(std::chrono::seconds(20));
  // The output is read after the exit, when it is complete, and before p removes the directory.
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

}  // namespace nq::e2e
