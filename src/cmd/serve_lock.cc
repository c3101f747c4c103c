/*
 * Makes a process the single holder of a database through an operating-system or server lock, and
 * leaves a short note that tells a waiting process who holds it. Take picks the mechanism, an
 * advisory lock on a dedicated PostgreSQL session or a flock on a file beside the SQLite one, and
 * hands it to Acquire, which polls through the Attempt interface until the lock is held or the
 * wait runs out. ServeLockNote writes the note and ReadNote parses it, so the two must change
 * together. The descriptor and session live in the ServeLock under mu_, and the lock lasts as long
 * as they stay open.
 */
#include "cmd/serve_lock.h"

#include "cmd/storage.h"
#include "core/context.h"
#include "core/linelog.h"
#include "core/scheduler.h"
#include "data/driver/driver.h"
#include "data/driver/pg_session.h"
#include "data/driver/session.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

namespace nq::cmd {
namespace {

// Try and Who must use the same pair. Processes built with different values would not exclude each
// other. Both fit a signed 32-bit integer, which the two-key advisory functions take.
constexpr int64_t kLockClass = 0x6e716462;   // "nqdb"
constexpr int64_t kLockObject = 0x73727665;  // "srve"
constexpr std::string_view kNotePrefix = "nqdb serve ";
constexpr std::string_view kStoppingMark = "(stopping) ";

std::string HostName() {
  // Zero-filled and passed one byte short, so a host name that is cut off still ends in a null.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "an unnamed host";
  return buf;
}

// What a holder's note says of it.
struct Holder {
  bool known = false;
  bool stopping = false;
  std::string who;  // "pid 4242 on web-1"
};

// Text without the prefix gives a Holder with known false. "nqdb serve (stopping) pid 4242 on
// web-1\n" loses its newline, prefix and mark, giving stopping true and who "pid 4242 on web-1".
Holder ReadNote(std::string note) {
  while (!note.empty() && (note.back() == '\n' || note.back() == '\0')) note.pop_back();
  Holder h;
  if (note.rfind(kNotePrefix, 0) != 0) return h;
  note.erase(0, kNotePrefix.size());
  if (note.rfind(kStoppingMark, 0) == 0) {
    h.stopping = true;
    note.erase(0, kStoppingMark.size());
  }
  h.known = !note.empty();
  h.who = note;
  return h;
}

// How one kind of database is locked.
class Attempt {
 public:
  virtual ~Attempt() = default;
  // True once the lock is held.
  virtual Result<bool> Try() = 0;
  virtual Holder Who() = 0;
};

class FileAttempt final : public Attempt {
 public:
  explicit FileAttempt(int fd) : fd_(fd) {}
  Result<bool> Try() override {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    // An interrupted call counts as "not yet", so Acquire tries again after its poll pause instead
    // of failing the start.
    if (errno == EWOULDBLOCK || errno == EINTR) return false;
    return Errorf("locking: {}", std::strerror(errno));
  }
  Holder Who() override {
    char buf[256] = {};
    ssize_t n = ::pread(fd_, buf, sizeof buf - 1, 0);
    // An empty file or a failed read becomes an empty note, hence an unknown holder that gets the
    // shorter wait.
    return ReadNote(n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string());
  }

 private:
  int fd_;
};

class PgAttempt final : public Attempt {
 public:
  explicit PgAttempt(data::driver::Session& s) : s_(s) {}
  Result<bool> Try() override {
    auto r = s_.Query(Context::Background(),
                      fmt::format("SELECT pg_try_advisory_lock({}, {})", kLockClass, kLockObject), {});
    if (!r.ok()) return r.error();
    if (r->rows.size() != 1 || r->rows[0].size() != 1) return Errorf("locking: no answer");
    const auto* got = std::get_if<bool>(&r->rows[0][0]);
    return got && *got;
  }
  Holder Who() override {
    // The granted filter leaves out sessions that merely wait, and objsubid = 2 marks the two-key
    // form. The database filter is needed because pg_locks covers the whole server, while advisory
    // locks are per database.
    auto r = s_.Query(Context::Background(),
                      fmt::format("SELECT a.application_name FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
                                  "WHERE l.locktype = 'advisory' AND l.granted AND l.classid = {} AND l.objid = {} "
                                  "AND l.objsubid = 2 AND l.database = (SELECT oid FROM pg_database WHERE datname = "
                                  "current_database())",
                                  kLockClass, kLockObject),
                      {});
    // Failing to name the holder is not an error: the lock may have been let go since Try, and the
    // next round finds out.
    if (!r.ok() || r->rows.empty() || r->rows[0].empty()) return {};
    const auto* note = std::get_if<std::string>(&r->rows[0][0]);
    return note ? ReadNote(*note) : Holder{};
  }

 private:
  data::driver::Session& s_;
};

// Tries at least once, even with zero waits. An error from Try ends the loop at once; only a lock
// held elsewhere is retried.
Error Acquire(Attempt& a, const std::string& what, const ServeLockWaits& waits) {
  const auto start = std::chrono::steady_clock::now();
  bool said = false;
  for (;;) {
    auto got = a.Try();
    if (!got.ok()) return Wrap(got.error(), fmt::format("taking the serve lock of {}: ", what));
    if (*got) return Error();
    const Holder h = a.Who();
    const auto waited = std::chrono::steady_clock::now() - start;
    // The limit is chosen anew each round but counted from the one start. With the defaults, a
    // holder that begins stopping after 3 s is waited for until 60 s; if an ordinary holder has
    // the lock at 10 s, the 5 s limit is already past and the start is refused.
    if (waited >= (h.stopping ? waits.stopping : waits.other)) {
      std::string who = h.known ? h.who : "which did not say where it runs";
      if (h.stopping) {
        who += fmt::format(", still stopping after {} s",
                           std::chrono::duration_cast<std::chrono::seconds>(waits.stopping).count());
      }
      return Errorf(
          "the database {} is in use by another nqdb serve ({}): the system runs as one process per database. Stop "
          "that one first, or give this one a database of its own",
          what, who);
    }
    if (h.stopping && !said) {
      linelog::Warn("[!] waiting for the other nqdb serve ({}) to let go of the database {}", h.who, what);
      said = true;
    }
    std::this_thread::sleep_for(waits.poll);
  }
}

}  // namespace

std::string ServeLockNote(bool stopping) {
  return fmt::format("{}{}pid {} on {}", kNotePrefix, stopping ? kStoppingMark : "", ::getpid(), HostName());
}

Result<std::unique_ptr<ServeLock>> ServeLock::Take(const std::string& driver, const std::string& dsn,
                                                   const std::string& what, const ServeLockWaits& waits) {
  std::unique_ptr<ServeLock> lock(new ServeLock());
  lock->what_ = what;
  // Declared after `lock`, so on an early return it unlocks mu_ before the ServeLock is destroyed,
  // whose Release locks mu_ again.
  nq::MutexLock lk(lock->mu_);
  if (driver == "postgres") {
    // Its own connection: a pooled one could be closed or handed to a
    // statement that ends the session, and the lock would go with it.
    lock->factory_ = data::driver::NewPgFactory(
        dsn + " " + data::driver::PostgresConnInfo({{"application_name", ServeLockNote(false)}}));
    auto s = lock->factory_->Connect(Context::Background());
    if (!s.ok()) return Wrap(s.error(), fmt::format("taking the serve lock of {}: ", what));
    lock->session_ = std::move(*s);
    PgAttempt a(*lock->session_);
    if (Error e = Acquire(a, what, waits)) return e;
    return lock;
  }
  std::string file = SqliteFile(dsn);
  if (file.empty()) return lock;  // in memory: no other process can open it
  // Cuts the parameters off the name: "app.db?x=1" is cut to 6 characters. Without a '?', find
  // gives npos and min keeps the full size.
  file.resize(std::min(file.size(), file.find('?')));
  // Beside the file itself, however it was named (a link, another directory).
  std::error_code ec;
  const auto real = std::filesystem::weakly_canonical(file, ec);
  // Resolving links makes two names of one database lead to one lock file. If that fails, the name
  // is used as given.
  const std::string path = (ec ? file : real.string()) + ".lock";
  lock->fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock->fd_ < 0) return Errorf("taking the serve lock {}: {}", path, std::strerror(errno));
  FileAttempt a(lock->fd_);
  if (Error e = Acquire(a, what, waits)) return e;
  const std::string note = ServeLockNote(false) + "\n";
  // Written once the flock is held, so a process that is refused leaves the holder's note alone.
  // Truncating first keeps the tail of a longer old note from remaining.
  if (::ftruncate(lock->fd_, 0) != 0 || ::pwrite(lock->fd_, note.data(), note.size(), 0) < 0) {
    return Errorf("writing the serve lock {}: {}", path, std::strerror(errno));
  }
  return lock;
}

// Changes the note and keeps the lock. Failures are ignored: a waiting process would then go by
// the old note and its shorter wait.
void ServeLock::Stopping() {
  nq::MutexLock lk(mu_);
  const std::string note = ServeLockNote(true);
  if (session_) {
    (void)session_->Query(Context::Background(), "SELECT set_config('application_name', $1, false)", {note});
  }
  if (fd_ >= 0) {
    const std::string line = note + "\n";
    if (::ftruncate(fd_, 0) == 0) (void)::pwrite(fd_, line.data(), line.size(), 0);
  }
}

void ServeLock::Release() {
  nq::MutexLock lk(mu_);
  session_.reset();  // the session ends: the server lets go of its advisory locks
  factory_.reset();
  // The text is cleared while the flock is still held; after the close it could wipe the note of
  // the next holder. Setting fd_ to -1 makes a second call do nothing.
  if (fd_ >= 0) {
    (void)::ftruncate(fd_, 0);
    ::close(fd_);  // the flock goes with the last descriptor of the open file
    fd_ = -1;
  }
}

Error ServeLock::Check() {
  nq::MutexLock lk(mu_);
  if (!session_) return Error();
  const Context ctx = Context::Background();
  // A live session is left as it is. Advisory locks stack within a session, so calling Try on it
  // would succeed and add a second hold.
  if (session_->Query(ctx, "SELECT 1", {}).ok()) return Error();
  auto s = factory_->Connect(ctx);
  if (!s.ok()) return Wrap(s.error(), fmt::format("the serve lock of {} was lost with its connection: ", what_));
  // The new session comes from the same factory, so it carries the holder's note from its
  // connection settings, but it holds no lock until Try succeeds.
  session_ = std::move(*s);
  PgAttempt a(*session_);
  auto got = a.Try();
  if (!got.ok()) return Wrap(got.error(), fmt::format("taking the serve lock of {} again: ", what_));
  if (!*got) {
    const Holder h = a.Who();
    return Errorf("the serve lock of {} was lost with its connection, and another nqdb serve ({}) holds it now: two "
                  "processes serve this database; stop one",
                  what_, h.known ? h.who : "which did not say where it runs");
  }
  linelog::Warn("[!] the serve lock of {} was lost with its connection and is taken again", what_);
  return Error();
}

// Adds no worker for SQLite or in-memory databases. The inner block lets go of mu_ before Add,
// since the worker's Check locks it. The worker keeps `this`, so the ServeLock must outlive its
// runs.
void ServeLock::Watch(scheduler::Scheduler& workers) {
  {
    nq::MutexLock lk(mu_);
    if (!session_) return;
  }
  scheduler::Worker w;
  w.name = "serve lock";
  w.period = std::chrono::seconds(30);
  workers.Add(w, [this](const Context&) {
    if (Error e = Check()) linelog::Error("[!] {}", e.Message());
  });
}

// Also cleans up when Take fails midway, closing whatever descriptor or session it had opened.
ServeLock::~ServeLock() { Release(); }

}  // namespace nq::cmd
