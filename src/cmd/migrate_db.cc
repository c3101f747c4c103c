// migrate-db: copies a local SQLite database into PostgreSQL. The target's
// schema is made by the migration, like serve's; the engine (migratedb/)
// copies table by table, checks each table against the source and records it,
// so a run that was stopped resumes where it stopped.
#include "cmd/commands.h"
#include "cmd/serve_flags.h"
#include "cmd/storage.h"
#include "data/migrate/migrate.h"
#include "migratedb/engine.h"
#include "migratedb/plan.h"
#include "routes/module_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace nq::cmd {
namespace {

// Brings the target's schema up to date and runs one extra statement with it. RunMigrateDB calls
// it twice: first with the statement that creates the progress table, at the end with the one that
// drops it.
Error PrepareTargetSchema(const ServeOptions& o, const std::string& extra_statement) {
  auto c = data::Client::Open("postgres", PostgresDSN(o));
  if (!c.ok()) return c.error();
  data::migrate::Options opts = routes::KeptState(routes::Modules());
  opts.postgres_kept.push_back(extra_statement);
  // The result is held in a variable so that the client is closed on failure too, before the error
  // is returned.
  Error e = c->Schema().Create(Context::Background(), std::move(opts));
  (void)c->Close();
  return e;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Errorf("{}: {}", path, std::strerror(errno));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The source's sealing key goes with its data: the values sealed under it
// open only with it. Never written over a different key.
Result<std::string> CarrySealKey(const ServeOptions& o, const std::string& source) {
  // The key file lies beside the database: a source of ./nq.db gives ./nq.db.key.
  const std::string from = source + ".key";
  struct stat st {};
  // A source without a key file is no error. The empty path tells RunMigrateDB to leave out the
  // closing note about the key.
  if (::stat(from.c_str(), &st) != 0) return std::string();
  const std::string to = SealKeyPathFor(o, "postgres", PostgresDSN(o));
  auto key = ReadFile(from);
  if (!key.ok()) return Wrap(key.error(), "reading the source's sealing key: ");
  // A target file with the same content counts as done, so a resumed run gets past this point with
  // the key its first run wrote.
  if (::stat(to.c_str(), &st) == 0) {
    auto have = ReadFile(to);
    if (!have.ok()) return Wrap(have.error(), "reading the sealing key: ");
    if (*have != *key) {
      return Errorf(
          "the sealing key file {} differs from the source's {}; the copied sealed values open only with the "
          "source's key: move {} away (or name another with --seal-key-file) and run again",
          to, from, to);
    }
    return to;
  }
  // O_EXCL makes the open fail if the file has appeared since the stat above, so an existing key
  // is not overwritten even then. Mode 0600 keeps the key to its owner.
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("writing the sealing key {}: {}", to, std::strerror(errno));
  // A short write counts as a failure, and fsync puts the key on disk before rows that depend on
  // it are copied.
  bool ok = ::write(fd, key->data(), key->size()) == static_cast<ssize_t>(key->size()) && ::fsync(fd) == 0;
  ::close(fd);
  // The partial file is removed, or the next run would take it for a different key and refuse to
  // go on.
  if (!ok) {
    ::unlink(to.c_str());
    return Errorf("writing the sealing key {}: {}", to, std::strerror(errno));
  }
  return to;
}

}  // namespace

// Runs in a fixed order: check the flags, carry the key, prepare the schema, settle the
// foreign-key mode, copy or recheck each table, backfill, then drop the progress table. An error
// returns at once and leaves the progress table in place, so the same command can be run again.
Error RunMigrateDB(cli::Command& cmd) {
  // Environment values have to be in the flags before ParseServeOptions reads them.
  BindEnvVars(cmd);
  const ServeOptions o = ParseServeOptions(cmd);
  auto flag = cmd.Flags().Lookup("from-sqlite");
  const std::string from = flag ? flag->str : std::string();
  auto force_flag = cmd.Flags().Lookup("force");
  const bool force = force_flag && force_flag->boolean;
  if (from.empty()) return NewError("--from-sqlite is required (path to the source nq.db)");
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) {
    return Errorf("source SQLite file {}: stat {}: {}", Quote(from), from, std::strerror(errno));
  }
  if (o.db_username.empty()) {
    return NewError(
        "migrate-db requires a Postgres target \xe2\x80\x94 pass --db-host/--db-username/--db-name (SQLite\xe2\x86\x92SQLite "
        "is not supported)");
  }
  // Done before the target is touched, so a conflict between key files ends the run with the
  // target database unchanged.
  auto key_path = CarrySealKey(o, from);
  if (!key_path.ok()) return key_path.error();
  if (Error e = PrepareTargetSchema(o, migratedb::CreateProgressTableStatement())) {
    return Wrap(e, "preparing target schema: ");
  }
  auto src = migratedb::Source::Open(from);
  if (!src.ok()) return Wrap(src.error(), "open source SQLite: ");
  if (Error e = (*src)->Ping()) return Wrap(e, "source SQLite unreachable: ");
  auto dst = migratedb::Target::Connect(PostgresParams(o));
  if (!dst.ok()) return Wrap(dst.error(), "target Postgres unreachable: ");
  migratedb::Source& source = **src;
  migratedb::Target& target = **dst;

  const auto& tables = data::Tables();
  if (Error e = source.CheckHasSchema(tables)) return e;
  auto progress = migratedb::ReadProgress(target);
  if (!progress.ok()) return progress.error();
  // The tenant check is for a first run. When progress is found, the tenants in the target may be
  // those the interrupted run copied, and counting them would block every resume.
  if (!progress->found && !force) {
    auto n = migratedb::TenantCount(target);
    if (!n.ok()) return Wrap(n.error(), "checking target is empty: ");
    if (*n > 0) {
      return Errorf(
          "target already has {} tenant(s); refusing to merge into a non-empty database (pass --force to override)",
          *n);
    }
  }

  migratedb::CopyPlan plan = migratedb::PlanCopyOrder(tables);
  bool checks_off = migratedb::CanDisableFKChecks(target);
  // The recorded mode wins over what the role may do now. A run recorded as "enabled" stays so
  // even if checks could now be disabled: was_off is false, so checks_off becomes false. The mode
  // decides the deferred columns, which go into the table sums, so both runs must use the same one
  // to compare like with like.
  if (progress->found && !progress->fk_mode.empty()) {
    const bool was_off = progress->fk_mode == "disabled";
    if (was_off && !checks_off) {
      return NewError(
          "the interrupted run copied with foreign-key checks disabled, which this target role may not do: run it "
          "again as the role that started it");
    }
    checks_off = was_off;
  }
  if (checks_off) {
    std::cout << "foreign-key checks: disabled (faithful import, dangling rows preserved)\n";
    // Without checks the rows can arrive in any order, so no column has to wait and the backfill
    // loop below finds nothing to do.
    plan.deferred.clear();
  } else {
    std::cout << "foreign-key checks: enabled (FK-order + backfill; source must be clean)\n";
    // A deferred column stays NULL during the copy and is filled in afterwards, which a NOT NULL
    // column cannot do. Finding this here stops the run before the first row is copied and before
    // a new run is recorded.
    for (const data::TableDesc* t : plan.order) {
      for (const std::string& col : plan.DeferredOf(t->name)) {
        for (const auto& c : t->columns) {
          if (c.name != col || c.nullable) continue;
          return Errorf(
              "column {} of {} must stay empty until the rows it references are copied, but the target declares it "
              "NOT NULL: let the target role switch foreign-key checks off (as a superuser: GRANT SET ON PARAMETER "
              "session_replication_role TO {}) and run again",
              Quote(col), Quote(t->name), target.RoleName());
        }
      }
    }
  }
  // Recorded before the first table is copied, so that a run stopped at any later point is
  // recognised and resumed in the same mode.
  if (!progress->found) {
    if (Error e = migratedb::RecordRun(target, checks_off ? "disabled" : "enabled")) {
      return Wrap(e, "recording progress: ");
    }
  }
  std::cout << fmt::format("migrating {} tables: {} \xe2\x86\x92 {}/{}\n\n", plan.order.size(), from, o.db_host,
                           o.db_name);
  if (!progress->tables.empty()) {
    std::cout << fmt::format("resuming: {} table(s) copied by the interrupted run are checked again\n\n",
                             progress->tables.size());
  }
  std::cout.flush();

  int64_t total = 0;
  for (const data::TableDesc* t : plan.order) {
    const auto& deferred = plan.DeferredOf(t->name);
    int64_t rows = 0;
    // A table the interrupted run finished is not copied again. Its recorded sum is compared with
    // the source and then with the target, and its recorded row count goes into the total: 120
    // recorded rows and 30 newly copied ones give 150.
    if (auto done = progress->tables.find(t->name); done != progress->tables.end()) {
      auto now = source.Sum(*t, deferred);
      if (!now.ok()) return Wrap(now.error(), fmt::format("copying {}: ", Quote(t->name)));
      if (!(*now == done->second)) {
        return Errorf(
            "the source changed since the interrupted run ({} differs from what was copied); start again with an "
            "empty target",
            Quote(t->name));
      }
      auto there = migratedb::TargetSum(target, *t, deferred);
      if (!there.ok()) return Wrap(there.error(), fmt::format("copying {}: ", Quote(t->name)));
      // The --force flag waives this comparison but not the one with the source above: a changed
      // source would leave the target with tables from two different states.
      if (!force && !(*there == done->second)) {
        return Errorf("the target's {} changed since the interrupted run; start again with an empty target",
                      Quote(t->name));
      }
      rows = done->second.rows;
    } else {
      auto copied = migratedb::CopyTable(source, target, *t, deferred, checks_off);
      if (!copied.ok()) return Wrap(copied.error(), fmt::format("copying {}: ", Quote(t->name)));
      rows = *copied;
    }
    total += rows;
    std::cout << fmt::format("  {:<40} {:>8}\n", t->name, rows);
    std::cout.flush();
  }
  // A second pass over all tables, since a deferred reference may point to a table that comes
  // later in the order. By now the referenced rows are there.
  for (const data::TableDesc* t : plan.order) {
    const auto& deferred = plan.DeferredOf(t->name);
    if (deferred.empty()) continue;
    if (Error e = migratedb::BackfillDeferred(source, target, *t, deferred, progress->backfilled)) {
      return Wrap(e, fmt::format("backfilling {} foreign keys: ", Quote(t->name)));
    }
  }
  // With checks on, the database itself refuses such rows, so the count is needed just for this
  // mode. Dangling rows are reported and kept; they do not fail the run.
  if (checks_off) {
    auto dangling = migratedb::CountDangling(target, plan.order);
    if (!dangling.ok()) return Wrap(dangling.error(), "counting dangling references: ");
    for (const auto& d : *dangling) {
      std::cout << fmt::format("warning: {} row(s) of {}.{} reference no row of {} (kept as in the source)\n", d.rows,
                               d.table, d.column, d.ref_table);
    }
  }
  // Both connections are closed before the schema step, because a session still holding a lock on
  // the progress table would make its drop wait.
  dst->reset();
  src->reset();
  // The last migration also counts the kept node counts afresh
  // (data/migrate/kept_state.h): the copy wrote graph_nodes with its
  // triggers off when foreign-key checks were.
  if (Error e = PrepareTargetSchema(o, migratedb::DropProgressTableStatement())) {
    return Wrap(e, "removing the progress table: ");
  }

  std::cout << fmt::format("\ndone \xe2\x80\x94 {} rows across {} tables.\n\n", total, plan.order.size());
  std::cout << "Next steps:\n"
               "  \xe2\x80\xa2 Copy identity.pem and encryption.pem to the new host (your consortium identity).\n"
               "  \xe2\x80\xa2 The tamper-evident audit ledger is not migrated: the relational audit_log rows were "
               "copied, but\n"
               "    their tamper-proof ledger proofs stay with the old instance.\n"
               "  \xe2\x80\xa2 Re-seed PlatformConfig on the new instance if it wasn't in the database.\n"
               "  \xe2\x80\xa2 Boot 'serve' against Postgres and verify before decommissioning the SQLite file.\n";
  if (!key_path->empty()) {
    std::cout << fmt::format(
        "  \xe2\x80\xa2 The sealing key went along as {} (mode 0600): keep it with the database; serve reads it there.\n",
        *key_path);
  }
  std::cout.flush();
  return Error();
}

}  // namespace nq::cmd
