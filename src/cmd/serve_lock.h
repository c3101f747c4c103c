// One `serve` per database. The system is one process: its installation keys,
// session cache, rate limiters and workers are its own, so a second `serve` on
// a database that a live one holds refuses to start, with a message that
// names the holder.
//
// The lock is held for the life of the process:
//  - PostgreSQL: the session-level advisory lock (1852925026, 1936881253)
//    ("nqdb", "srve" in ASCII; the two-key form, so that no one-key lock of
//    the transactions can meet it) on a connection of its own, outside the
//    pool. The connection's application_name says who holds it ("nqdb serve
//    pid 4242 on web-1"); a second serve reads it from pg_locks and
//    pg_stat_activity. The lock goes with the connection, so a killed process
//    lets go once the server has ended its session.
//  - A SQLite file: an exclusive flock of "<file>.lock" beside it, whose text
//    says who holds it. The file stays after the process (removing it would
//    let two holders lock two files of one name).
//  - An in-memory database: nothing (no other process can open it).
// A PostgreSQL session can end while the process lives (a restart of the
// server): a worker checks the connection and takes the lock again.
//
// A holder that is stopping says so; a second serve then waits for it up to a
// minute (a rolling restart). Any other holder is given a few seconds (a
// killed process's PostgreSQL session outlives it by the statement it was
// running), then the second refuses.
#pragma once

#include "core/error.h"
#include "core/mutex.h"

#include <chrono>
#include <memory>
#include <string>

namespace nq::data::driver {
class Session;
class SessionFactory;
}  // namespace nq::data::driver
namespace nq::scheduler {
class Scheduler;
}

namespace nq::cmd {

struct ServeLockWaits {
  // How long a holder that is stopping is waited for.
  std::chrono::milliseconds stopping = std::chrono::seconds(60);
  // How long any other holder is waited for.
  std::chrono::milliseconds other = std::chrono::seconds(5);
  std::chrono::milliseconds poll = std::chrono::milliseconds(200);
};

class ServeLock {
 public:
  // Takes the lock of the database that `driver` ("sqlite3", "postgres") and
  // `dsn` open; `what` names the database in messages. Fails, once the wait is
  // over, with the message that names the holder.
  static Result<std::unique_ptr<ServeLock>> Take(const std::string& driver, const std::string& dsn,
                                                 const std::string& what, const ServeLockWaits& waits = {});
  ~ServeLock();  // lets go
  ServeLock(const ServeLock&) = delete;
  ServeLock& operator=(const ServeLock&) = delete;

  // Tells a serve that is starting that this one is stopping, so that it
  // waits instead of refusing.
  void Stopping();
  // Lets go of the lock (after the database has closed). Idempotent.
  void Release();

  // PostgreSQL: whether the connection that holds the lock still lives; a
  // lost one (the server restarted, the network) is opened again and the
  // lock taken again. Fails when that cannot be done, or when another serve
  // took the lock meanwhile (then named). Nothing to check elsewhere.
  Error Check();
  // Runs Check every 30 s on `workers`, logging its failures.
  void Watch(scheduler::Scheduler& workers);

 private:
  ServeLock() = default;

  std::string what_;

  nq::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;  // the SQLite lock file
  std::unique_ptr<data::driver::SessionFactory> factory_ GUARDED_BY(mu_);
  std::unique_ptr<data::driver::Session> session_ GUARDED_BY(mu_);  // the PostgreSQL connection holding the lock
};

// The text a holder leaves for the next one: "nqdb serve pid <pid> on <host>",
// with " (stopping)" after "serve" once it stops.
std::string ServeLockNote(bool stopping);

}  // namespace nq::cmd
