// The ledger server's storage: per named database one SQLite file under the
// data directory holding an append-only, hash-chained log of entries, the
// nodes of every complete Merkle subtree over them and a key index for prefix
// scans. Proofs are built from stored data at each request: the entry's hash
// is recomputed from its columns and checked against the stored hash, its
// chain link and its Merkle leaf, so an edited or deleted row is reported
// instead of proven; the client checks the rest against its trusted root.
#pragma once

#include "core/error.h"
#include "core/mutex.h"
#include "ledger/merkle.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace nq::ledger {
struct StmtCache;
}

namespace nq::ledger {

// One entry with what proves it in the tree of `tree_size` entries.
struct ProvenEntry {
  std::string database;
  uint64_t tx = 0;
  std::string key, value;
  Hash prev{};
  uint64_t tree_size = 0;
  Hash root{};
  std::vector<Hash> inclusion;
  std::vector<Hash> consistency;  // from the asker's size; empty when that is 0 or not smaller
};

struct ScanRow {
  std::string key, value;
  uint64_t tx = 0;
};

struct TreeState {
  uint64_t size = 0;
  Hash root{};
};

// Lower-case letters, digits and '_', 1 to 64 characters.
bool ValidDatabaseName(std::string_view name);

class Database {
 public:
  static Result<std::unique_ptr<Database>> Open(const std::string& path, const std::string& name);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& name() const { return name_; }
  // Appends key -> value in one transaction; proofs from the tree of `since`.
  Result<ProvenEntry> Set(std::string_view key, std::string_view value, uint64_t since) EXCLUDES(mu_);
  // Transaction `tx` with its proofs in the current tree, from `since`.
  Result<ProvenEntry> Get(uint64_t tx, uint64_t since) EXCLUDES(mu_);
  // Up to `limit` rows (and about `byte_budget` bytes) of the current value of
  // each key starting with `prefix`, in key order, after `after` when given.
  Result<std::vector<ScanRow>> Scan(std::string_view prefix, const std::string* after, size_t limit,
                                    size_t byte_budget, bool& more) EXCLUDES(mu_);
  Result<TreeState> State() EXCLUDES(mu_);

 private:
  Database(sqlite3* db, std::string name);
  Error Load() REQUIRES(mu_);
  Error Refresh() REQUIRES(mu_);
  NodeSource Nodes(Error& failure) REQUIRES(mu_);
  Error Prove(ProvenEntry& p, uint64_t size, uint64_t since) REQUIRES(mu_);
  Result<ProvenEntry> GetLocked(uint64_t tx, uint64_t since) REQUIRES(mu_);
  struct Row {
    std::string key, value;
    Hash prev{}, hash{};
  };
  // False when the row is absent.
  Result<bool> ReadRow(uint64_t tx, Row& row) REQUIRES(mu_);

  Mutex mu_;
  sqlite3* db_;
  std::unique_ptr<StmtCache> stmts_ GUARDED_BY(mu_);
  std::string name_;
  uint64_t size_ GUARDED_BY(mu_) = 0;
  Hash last_hash_ GUARDED_BY(mu_){};
  Error broken_ GUARDED_BY(mu_);  // set when the stored tree and log disagree at open
};

// The databases of one server under its data directory.
class Store {
 public:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  // "database %s already exists" (a conflict) when it exists.
  Error Create(const std::string& name) EXCLUDES(mu_);
  // "database %s does not exist" (not found) when it does not.
  Result<std::shared_ptr<Database>> Get(const std::string& name) EXCLUDES(mu_);
  std::string PathOf(const std::string& name) const { return dir_ + "/" + name + ".ledger"; }

 private:
  // At most this many stay open; a closed one opens again on its next use.
  static constexpr size_t kMaxOpen = 128;
  struct Opened {
    std::shared_ptr<Database> db;
    uint64_t used = 0;
  };
  void Keep(const std::string& name, std::shared_ptr<Database> db) REQUIRES(mu_);

  Mutex mu_;
  std::string dir_;
  std::map<std::string, Opened> open_ GUARDED_BY(mu_);
  uint64_t tick_ GUARDED_BY(mu_) = 0;
};

}  // namespace nq::ledger
