/*
 * Finds or creates a tenant by looking it up in stages: without a lock, under a lock chosen by
 * name, then inside a transaction. A stage that finds the row returns it, and only a not-found
 * error leads on to the next; other errors end the call. If the insert still hits a constraint,
 * the row is read once more.
 */
#include "accounts/org/tenant.h"

#include "core/mutex.h"
#include "core/striped_mutex.h"
#include "data/errors.h"
#include "data/gen/tenant.h"

#include <mutex>

namespace nq::tenant {
namespace {

// Names share a fixed set of mutexes (the caller takes one at a time).
nq::Mutex& LockForName(const std::string& name) {
  // One static set serves the whole process. Two different names may map to the same mutex, which
  // costs waiting but not correctness.
  static StripedMutex<64> stripes;
  return stripes.For(name);
}

Error Step(const char* what, const std::string& name, const Error& cause) {
  return Wrap(cause, fmt::format("tenant.EnsureByName: {} {}: ", what, Quote(name)));
}

}  // namespace

Result<std::shared_ptr<data::Tenant>> EnsureByName(const Context& ctx, const data::Client& db,
                                                   const std::string& name,
                                                   const std::vector<CreateOption>& opts) {
  if (name.empty()) return NewError("tenant.EnsureByName: name is required");
  auto fast = db.Tenant().Query().Where(data::tenant::Name(name)).Only(ctx);
  if (fast.ok()) return *fast;
  if (!data::IsNotFound(fast.error())) return Step("query", name, fast.error());

  // Held until the function returns, so past the commit: a waiter for the same name then finds the
  // new row in the query below.
  nq::MutexLock name_lock(LockForName(name));
  auto again = db.Tenant().Query().Where(data::tenant::Name(name)).Only(ctx);
  if (again.ok()) return *again;
  if (!data::IsNotFound(again.error())) return Step("re-query", name, again.error());

  auto tx = db.BeginTx(ctx);
  if (!tx.ok()) return Wrap(tx.error(), "tenant.EnsureByName: begin tx: ");
  std::shared_ptr<data::Tx> t = *tx;
  bool done = false;
  // Covers the early returns between here and a commit. It holds references, so it sees later
  // changes to done; being declared after name_lock, it rolls back before the lock is released.
  struct RollbackUnlessDone {
    std::shared_ptr<data::Tx>& t;
    bool& done;
    ~RollbackUnlessDone() {
      if (!done) (void)t->Rollback();
    }
  } guard{t, done};

  auto in_tx = t->Tenant().Query().Where(data::tenant::Name(name)).Only(ctx);
  if (in_tx.ok()) {
    // Set before Commit, so that a failed commit is not followed by a rollback from the guard.
    done = true;
    if (Error e = t->Commit()) return Wrap(e, "tenant.EnsureByName: commit (existing): ");
    (*in_tx)->Unwrap();
    return *in_tx;
  }
  if (!data::IsNotFound(in_tx.error())) return Step("tx query", name, in_tx.error());

  auto create = t->Tenant().Create().SetName(name);
  for (const auto& opt : opts) {
    if (opt) opt(create);
  }
  auto made = create.Save(ctx);
  if (!made.ok()) {
    if (data::IsConstraintError(made.error())) {
      // Someone without this process's lock took the name first: theirs wins.
      done = true;
      (void)t->Rollback();
      // Read through db, because the transaction t has just been rolled back.
      auto theirs = db.Tenant().Query().Where(data::tenant::Name(name)).Only(ctx);
      if (!theirs.ok()) return Step("re-read after race on", name, theirs.error());
      return *theirs;
    }
    return Step("create", name, made.error());
  }
  done = true;
  if (Error e = t->Commit()) return Wrap(e, "tenant.EnsureByName: commit (created): ");
  (*made)->Unwrap();
  return *made;
}

}  // namespace nq::tenant
