// The parent side of the WebAssembly host: the checks at load time, and one
// child process per call, fed and read through pipes and killed at the
// call's end.
#include "plugin/wasm.h"

#include "core/json.h"
#include "core/strings.h"

#include "plugin/interp/interp.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace nq::plugin {
namespace {

std::string Sha256Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return strings::Hex(md, n);
}

Error Failure(const std::string& text) { return NewError(ErrorKind::kUnprocessable, text); }

// How long a killed child's streams are read before the run ends without them.
constexpr auto kKillGrace = std::chrono::seconds(2);

Result<std::shared_ptr<const CompiledWasm>> CompileNow(const std::string& module, std::string sha) {
  interp::ModuleFacts f = interp::Check(module);
  if (!f.error.empty()) return Failure("compiling wasm: " + f.error);
  auto c = std::make_shared<CompiledWasm>();
  c->sha256 = std::move(sha);
  c->min_memory_pages = f.min_memory_pages;
  c->has_memory = f.has_memory;
  return std::shared_ptr<const CompiledWasm>(std::move(c));
}

// Closes a descriptor once.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    Reset();
    fd = o.fd;
    o.fd = -1;
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool Pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r = Fd(p[0]);
  w = Fd(p[1]);
  return true;
}

// What the child reported on the outcome descriptor.
struct Outcome {
  bool has_memory = false;
  uint64_t memory_bytes = 0;
  std::string kind;  // "ok", "exit", "trap", "instantiate", "nostart", "compile"; empty: none
  int code = 0;
  std::string message;
};

void ReadOutcome(const std::string& text, Outcome& o) {
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;  // a line cut short by a kill
    std::string_view line(text.data() + at, nl - at);
    at = nl + 1;
    if (line.starts_with("M ")) {
      o.has_memory = true;
      o.memory_bytes = std::strtoull(std::string(line.substr(2)).c_str(), nullptr, 10);
    } else if (line.starts_with("R ")) {
      std::string_view rest = line.substr(2);
      size_t sp = rest.find(' ');
      o.kind = std::string(rest.substr(0, sp));
      if (sp != std::string_view::npos) {
        rest = rest.substr(sp + 1);
        size_t sp2 = rest.find(' ');
        o.code = std::atoi(std::string(rest.substr(0, sp2)).c_str());
        if (sp2 != std::string_view::npos) o.message = std::string(rest.substr(sp2 + 1));
      }
    }
  }
}

std::string ExeOf(const std::string& exe) { return exe.empty() ? "/proc/self/exe" : exe; }

// Starts the program in `mode` with the descriptors `fa` arranges: default
// signal handling, nothing blocked, a process group of its own and an empty
// environment.
Error SpawnProgram(const std::string& exe_given, std::vector<std::string> args, posix_spawn_file_actions_t& fa,
                   pid_t& pid) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  const std::string exe = ExeOf(exe_given);
  args.insert(args.begin(), exe);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return NewError(ErrorKind::kUnavailable, std::strerror(rc));
  return Error();
}

// The runner started straight from the program: its `fds` become its 0 to 4.
Error SpawnDirect(const std::string& exe, const int fds[5], uint32_t pages, WasmChild& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int i = 0; i < 5; ++i) posix_spawn_file_actions_adddup2(&fa, fds[i], i);
  posix_spawn_file_actions_addclosefrom_np(&fa, 5);
  pid_t pid = -1;
  if (Error e = SpawnProgram(exe, {kWasmRunMode, std::to_string(pages)}, fa, pid)) return e;
  out.pid = pid;
  return Error();
}

class WasmPlugin : public Plugin {
 public:
  WasmPlugin(std::shared_ptr<const CompiledWasm> compiled, Fd module_fd, Options opts, std::string exe,
             WasmLauncher* launcher)
      : compiled_(std::move(compiled)),
        module_fd_(std::move(module_fd)),
        opts_(std::move(opts)),
        exe_(std::move(exe)),
        launcher_(launcher) {
    limit_pages_ = opts_.memory_limit_pages == 0 ? kDefaultWasmMemoryPages : opts_.memory_limit_pages;
  }

  void Close() override { module_fd_.Reset(); }

  Result<Value> Invoke(const Context& parent, const std::string& op, const Value& args) const override {
    if (module_fd_.fd < 0) return Failure("wasm run failed: plugin is closed (stderr: )");
    nlohmann::json req = nlohmann::json::object();  // sorted keys: "args" first
    req["args"] = args;
    req["op"] = op;
    std::string request;
    try {
      request = req.dump();
    } catch (const std::exception& e) {
      return Failure(std::string("writing the request: ") + e.what());
    }
    if (Stopped()) return Failure("wasm run failed: " + std::string(kStoppedText) + " (stderr: )");
    auto [ctx, cancel] = WithTimeout(parent, opts_.Timeout());
    Run run = Spawn(ctx, request);
    cancel();
    if (opts_.memory_report && run.outcome.has_memory) {
      opts_.memory_report(run.outcome.memory_bytes, uint64_t{limit_pages_} * 65536);
    }
    return Judge(run);
  }

 private:
  struct Run {
    Outcome outcome;
    std::string out, err;
    std::string failure;  // why the host ended the run, or why the child died
  };

  bool Stopped() const { return opts_.stop && opts_.stop->Stopped(); }

  Result<Value> Judge(const Run& run) const {
    const Outcome& o = run.outcome;
    const std::string stderr_part = " (stderr: " + TruncateForError(run.err) + ")";
    if (!run.failure.empty()) return Failure("wasm run failed: " + run.failure + stderr_part);
    if (o.kind == "compile") return Failure("compiling wasm: " + o.message);
    if (o.kind == "instantiate") return Failure("instantiating wasm: " + o.message);
    if (o.kind == "nostart") return Failure("wasm module has no _start export (not a WASI command)");
    if (o.kind == "trap") return Failure("wasm run failed: " + o.message + stderr_part);
    if (o.kind == "exit" && o.code != 0) {
      return Failure("wasm run failed: module exited with code " + std::to_string(o.code) + stderr_part);
    }
    if (o.kind != "ok" && o.kind != "exit") {
      return Failure("wasm run failed: the runner ended without an outcome" + stderr_part);
    }
    const std::string_view text = strings::Trim(run.out);
    const std::string stdout_part = " (stdout: " + TruncateForError(run.out) + ")";
    nlohmann::json v;
    try {
      v = ParseJsonLimited<nlohmann::json>(text);
    } catch (const std::exception& e) {
      std::string why = text.empty() ? "unexpected end of JSON input" : e.what();
      return Failure("plugin output is not a JSON object: " + why + stdout_part);
    }
    if (v.is_null()) return Value::object();
    if (!v.is_object()) {
      return Failure(std::string("plugin output is not a JSON object: cannot read a JSON ") + v.type_name() +
                     " as an object" + stdout_part);
    }
    return Value(std::move(v));
  }

  Run Spawn(const Context& ctx, const std::string& request) const {
    Run run;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      run.failure = std::string("starting the runner: ") + std::strerror(errno);
      return run;
    }
    Fd in_parent(sv[0]), in_child(sv[1]);
    Fd out_r, out_w, err_r, err_w, res_r, res_w;
    if (!Pipe(out_r, out_w) || !Pipe(err_r, err_w) || !Pipe(res_r, res_w)) {
      run.failure = std::string("starting the runner: ") + std::strerror(errno);
      return run;
    }
    // The child's descriptors 0 to 4 are dup'ed from numbers above them, so
    // that no dup2 overwrites a source still to come (or is a no-op that
    // keeps close-on-exec).
    Fd module(::fcntl(module_fd_.fd, F_DUPFD_CLOEXEC, 10));
    Fd* child_fds[] = {&in_child, &out_w, &err_w, &res_w, &module};
    for (Fd* f : child_fds) {
      if (f->fd < 10) *f = Fd(::fcntl(f->fd, F_DUPFD_CLOEXEC, 10));
      if (f->fd < 0) {
        run.failure = std::string("starting the runner: ") + std::strerror(errno);
        return run;
      }
    }
    const int fds[5] = {in_child.fd, out_w.fd, err_w.fd, res_w.fd, module.fd};
    WasmChild child;
    Error started = launcher_ ? launcher_->Launch(fds, limit_pages_, child) : Error();
    if (!launcher_ || started) started = SpawnDirect(exe_, fds, limit_pages_, child);
    in_child.Reset();
    module.Reset();
    out_w.Reset();
    err_w.Reset();
    res_w.Reset();
    if (started) {
      run.failure = "starting the runner: " + started.Message();
      return run;
    }
    for (int fd : {in_parent.fd, out_r.fd, err_r.fd, res_r.fd}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    std::string outcome;
    size_t written = 0;
    bool killed = false;
    Context::Clock::time_point killed_at{};
    auto kill_child = [&](std::string why) {
      if (!killed) {
        child.Kill();
        killed_at = Context::Clock::now();
      }
      killed = true;
      if (run.failure.empty()) run.failure = std::move(why);
    };
    Fd* streams[] = {&out_r, &err_r, &res_r};
    std::string* sinks[] = {&run.out, &run.err, &outcome};
    char buf[65536];
    for (;;) {
      if (!killed && ctx.Done()) kill_child(ctx.Err().Message());
      if (!killed && Stopped()) kill_child(std::string(kStoppedText));
      // The run ends with its stop even when the child outlives the kill
      // (a signal that could not reach it): its streams are left unread.
      if (killed && Context::Clock::now() - killed_at > kKillGrace) break;
      pollfd p[4];
      nfds_t n = 0;
      int which[4];
      for (int i = 0; i < 3; ++i) {
        if (streams[i]->fd >= 0) {
          p[n] = {streams[i]->fd, POLLIN, 0};
          which[n++] = i;
        }
      }
      if (n == 0) break;
      if (in_parent.fd >= 0 && !killed) {
        p[n] = {in_parent.fd, POLLOUT, 0};
        which[n++] = 3;
      }
      // Bounded so that a cancelled context is seen; the deadline itself is
      // also the context's.
      int wait_ms = 50;
      if (auto d = ctx.Deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now()).count() + 1;
        wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, 50));
      }
      int ready = ::poll(p, n, killed ? 50 : wait_ms);
      if (ready < 0 && errno != EINTR) {
        kill_child(std::string("waiting for the runner: ") + std::strerror(errno));
        break;
      }
      for (nfds_t k = 0; k < n && ready > 0; ++k) {
        if (p[k].revents == 0) continue;
        if (which[k] == 3) {
          if (p[k].revents & (POLLERR | POLLHUP)) {
            in_parent.Reset();
            continue;
          }
          ssize_t w = ::send(in_parent.fd, request.data() + written, request.size() - written, MSG_NOSIGNAL);
          if (w > 0) written += static_cast<size_t>(w);
          if (w < 0 && errno != EAGAIN && errno != EINTR) in_parent.Reset();
          if (written == request.size()) {
            ::shutdown(in_parent.fd, SHUT_WR);
            in_parent.Reset();
          }
          continue;
        }
        const int i = which[k];
        ssize_t r = ::read(streams[i]->fd, buf, sizeof buf);
        if (r > 0) {
          if (i < 2 && sinks[i]->size() + static_cast<size_t>(r) > kWasmOutputLimit) {
            sinks[i]->append(buf, kWasmOutputLimit - sinks[i]->size());
            kill_child("output limit exceeded");
          } else if (i == 2 && outcome.size() > 65536) {
            kill_child("the runner's outcome is too long");
          } else {
            sinks[i]->append(buf, static_cast<size_t>(r));
          }
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          streams[i]->Reset();
        }
      }
    }
    const int status = child.Wait();
    ReadOutcome(outcome, run.outcome);
    if (run.failure.empty() && run.outcome.kind.empty()) {
      if (status >= 0 && WIFSIGNALED(status)) {
        run.failure = "the runner ended by signal " + std::to_string(WTERMSIG(status));
      } else if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        run.failure = "the runner exited with code " + std::to_string(WEXITSTATUS(status));
      }
    }
    return run;
  }

  std::shared_ptr<const CompiledWasm> compiled_;
  Fd module_fd_;
  Options opts_;
  std::string exe_;
  WasmLauncher* launcher_;
  uint32_t limit_pages_ = kDefaultWasmMemoryPages;
};

}  // namespace

std::string TruncateForError(const std::string& s) {
  if (s.size() <= 300) return s;
  return s.substr(0, 300) + "…";
}

Result<std::shared_ptr<const CompiledWasm>> WasmCompileCache::Compile(const std::string& module) {
  std::string sha = Sha256Hex(module);
  if (auto hit = cache_.Find(sha)) return *hit;
  auto c = CompileNow(module, sha);
  if (!c.ok()) return c.error();
  // The interpreter's form of a module is about as large as the module.
  cache_.Put(sha, c.value(), module.size() + 1024);
  return c.value();
}

void WasmChild::Kill() const {
  if (pidfd >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  } else if (pid > 0) {
    ::kill(pid, SIGKILL);
  }
}

int WasmChild::Wait() {
  if (pidfd >= 0) {
    ::close(pidfd);
    pidfd = -1;
    return -1;
  }
  if (pid <= 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  pid = -1;
  return status;
}

namespace {

// A request to the launcher: the limit, with the five descriptors attached.
// The answer: 0 or an errno, with the child's pidfd attached when there is one.
bool SendWithFds(int sock, int32_t value, const int* fds, int nfds) {
  iovec iov{&value, sizeof value};
  alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(int) * 5)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (nfds > 0) {
    msg.msg_control = buf;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<size_t>(nfds));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<size_t>(nfds));
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * static_cast<size_t>(nfds));
  }
  ssize_t n;
  do {
    n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == sizeof value;
}

// Receives one message; the attached descriptors go to `fds` (at most 5).
bool ReceiveWithFds(int sock, int32_t& value, int* fds, int& nfds) {
  iovec iov{&value, sizeof value};
  alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(int) * 5)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = buf;
  msg.msg_controllen = sizeof buf;
  ssize_t n;
  do {
    n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  nfds = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const int count = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    for (int i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (nfds < 5) {
        fds[nfds++] = fd;
      } else {
        ::close(fd);
      }
    }
  }
  return n == sizeof value;
}

// The launcher's loop: one forked run per request, until the program that
// started it closes the socket or ends.
int RunLauncher() {
  // No parent-death signal here: it would follow the thread that started the
  // launcher, not the program. The program's end closes the socket instead,
  // and the runs follow the launcher (their own parent-death signal).
  ::signal(SIGCHLD, SIG_IGN);  // runs are reaped by the kernel
  for (;;) {
    int32_t pages = 0;
    int fds[5];
    int nfds = 0;
    if (!ReceiveWithFds(3, pages, fds, nfds)) return 0;
    int32_t answer = 0;
    int pidfd = -1;
    if (nfds != 5 || pages <= 0) {
      answer = EINVAL;
    } else {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::signal(SIGCHLD, SIG_DFL);
        // Above 4 first, so no dup2 overwrites a descriptor still to come.
        int high[5];
        for (int i = 0; i < 5; ++i) high[i] = ::fcntl(fds[i], F_DUPFD, 10);
        for (int i = 0; i < 5; ++i) ::dup2(high[i], i);
        ::close_range(5, ~0U, 0);
        ::_exit(interp::RunChild(static_cast<uint32_t>(pages)));
      }
      if (pid < 0) {
        answer = errno;
      } else {
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        // A run its caller could not kill must not run at all: it could
        // outlive the call's deadline. ESRCH: it has ended already.
        if (pidfd < 0 && errno != ESRCH) {
          answer = errno;
          ::kill(pid, SIGKILL);
        }
      }
    }
    for (int i = 0; i < nfds; ++i) ::close(fds[i]);
    // No pidfd: the run ended already (and was reaped), nothing to signal.
    if (!SendWithFds(3, answer, &pidfd, pidfd >= 0 ? 1 : 0)) return 0;
    if (pidfd >= 0) ::close(pidfd);
  }
}

}  // namespace

WasmLauncher::~WasmLauncher() {
  MutexLock lk(mu_);
  StopLocked();
}

void WasmLauncher::StopLocked() {
  if (sock_ >= 0) ::close(sock_);
  sock_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

Error WasmLauncher::StartLocked() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    return NewError(ErrorKind::kUnavailable, std::strerror(errno));
  }
  Fd mine(sv[0]), theirs(sv[1]);
  if (theirs.fd < 10) theirs = Fd(::fcntl(theirs.fd, F_DUPFD_CLOEXEC, 10));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int i = 0; i < 3; ++i) posix_spawn_file_actions_addopen(&fa, i, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, theirs.fd, 3);
  posix_spawn_file_actions_addclosefrom_np(&fa, 4);
  pid_t pid = -1;
  if (Error e = SpawnProgram(exe_, {kWasmLauncherMode}, fa, pid)) return e;
  sock_ = mine.fd;
  mine.fd = -1;
  pid_ = pid;
  return Error();
}

Error WasmLauncher::Ask(const int fds[5], uint32_t limit_pages, WasmChild& out) {
  if (sock_ < 0) {
    if (Error e = StartLocked()) return e;
  }
  int32_t answer = 0;
  int got[5];
  int n = 0;
  if (!SendWithFds(sock_, static_cast<int32_t>(limit_pages), fds, 5) || !ReceiveWithFds(sock_, answer, got, n)) {
    for (int i = 0; i < n; ++i) ::close(got[i]);
    StopLocked();
    return NewError(ErrorKind::kUnavailable, "the launcher is gone");
  }
  for (int i = 1; i < n; ++i) ::close(got[i]);
  if (answer != 0) {
    if (n > 0) ::close(got[0]);
    return NewError(ErrorKind::kUnavailable, std::strerror(answer));
  }
  out.pid = -1;
  out.pidfd = n > 0 ? got[0] : -1;
  return Error();
}

Error WasmLauncher::Launch(const int fds[5], uint32_t limit_pages, WasmChild& out) {
  MutexLock lk(mu_);
  if (!Ask(fds, limit_pages, out)) return Error();
  return Ask(fds, limit_pages, out);  // once more with a launcher started afresh
}

int RunWasmChild(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == kWasmLauncherMode) return RunLauncher();
  if (argc < 3) return 2;
  return interp::RunChild(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
}

Result<std::unique_ptr<Plugin>> LoadWasm(std::string module, Options opts, const WasmRuntime& rt) {
  if (module.empty()) return Failure("empty wasm module");
  auto compiled = rt.cache ? rt.cache->Compile(module) : CompileNow(module, Sha256Hex(module));
  if (!compiled.ok()) return compiled.error();
  const uint32_t limit = opts.memory_limit_pages == 0 ? kDefaultWasmMemoryPages : opts.memory_limit_pages;
  if (compiled.value()->min_memory_pages > limit) {
    return Failure("compiling wasm: memory minimum of " + std::to_string(compiled.value()->min_memory_pages) +
                   " pages exceeds the limit of " + std::to_string(limit) + " pages");
  }
  // The bytes go to every call's child on a descriptor of their own.
  Fd fd(::memfd_create("wasm-module", MFD_CLOEXEC));
  if (fd.fd < 0) return Failure(std::string("compiling wasm: keeping the module: ") + std::strerror(errno));
  size_t at = 0;
  while (at < module.size()) {
    ssize_t w = ::write(fd.fd, module.data() + at, module.size() - at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return Failure(std::string("compiling wasm: keeping the module: ") + std::strerror(errno));
    at += static_cast<size_t>(w);
  }
  return std::unique_ptr<Plugin>(
      std::make_unique<WasmPlugin>(std::move(compiled.value()), std::move(fd), std::move(opts), rt.exe, rt.launcher));
}

}  // namespace nq::plugin
