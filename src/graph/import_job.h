// An import into a tenant's graph (a file, or the body of a bulk request),
// recorded so that a retry of the same upload (the answer lost, the server
// stopped half way) writes no row twice.
//
// The job is keyed by the tenant, the kind of import and the SHA-256 of the
// uploaded bytes. Every node and edge the import writes gets an id derived
// from the job's id and the item's place in the upload, and each committed
// batch advances the job's count in the transaction that commits it. A retry
// runs the import again over the same bytes: the items whose rows are stored
// are answered as written without a write, the rest are written, so the
// answer is the one the import would have given had it run through. Removing
// the job lets the same upload be imported afresh (new ids, new rows).
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nq::graph {

// Lower-case hex SHA-256 of `bytes`; `read_upto` hears every few MiB how far
// it has read.
std::string UploadDigest(std::string_view bytes, const std::function<void(const char*)>& read_upto = {});

class ImportJob {
 public:
  // The tenant's job of this upload, started (and committed) when there is
  // none, and running again when it was interrupted; `kind` is "csv",
  // "stix", "bulk" or "edges", `total` the items the upload holds.
  static Result<std::shared_ptr<ImportJob>> Open(const Context& ctx, const data::Client& db, const Uuid& tenant,
                                                 const Uuid& actor, const std::string& kind, const std::string& digest,
                                                 int64_t total);

  const Uuid& id() const { return id_; }
  // The job was there before: some of its rows may be stored.
  bool resumed() const { return resumed_; }

  // The id of the row of an item: `what` names the kind of item ("node",
  // "edge"), `index` its place among them in the upload.
  Uuid ItemID(std::string_view what, size_t index) const;
  // Of `ids`, those that are stored as nodes (or, with `edges`, as edges).
  Result<std::set<Uuid>> Stored(const Context& ctx, const data::Client& db, const std::vector<Uuid>& ids,
                                bool edges = false) const;

  // Adds `n` written rows to the job's count, on the transaction `tx` that
  // commits them.
  Error Advance(const Context& ctx, const data::Client& tx, size_t n) const;
  // Hears that a batch has committed.
  void Committed();
  // Marks the job completed: its import has answered with `errors` (of
  // which the first kKeptErrors are kept with the job), and wrote
  // `undeclared` rows of node types the tenant's schema does not declare,
  // whose `warnings` (at most kKeptErrors) are kept apart from the errors.
  Error Complete(const Context& ctx, const data::Client& db, const std::vector<std::string>& errors = {},
                 int64_t undeclared = 0, const std::vector<std::string>& warnings = {}) const;
  static constexpr size_t kKeptErrors = 100;

  // For the end-to-end tests: the process kills itself (SIGKILL) after this
  // many committed batches of a job's first run; 0: never.
  void KillAfterCommits(int n) { kill_after_ = n; }

 private:
  Uuid id_;
  bool resumed_ = false;
  int kill_after_ = 0;
  int commits_ = 0;
};

// Marks every job still "running" as "interrupted": called at start, while
// the serve lock keeps any other process from importing into the database,
// so no such job has a live owner. A retry of the same upload resumes it (and
// it runs again). The number of jobs marked.
Result<int64_t> MarkImportJobsInterrupted(const Context& ctx, const data::Client& db);

// The tenant's import jobs, newest first, as the listing answers them.
Result<nlohmann::ordered_json> ListImportJobs(const Context& ctx, const data::Client& db, const Uuid& tenant);
// Removes the tenant's job `id` (not the rows it wrote); false when the
// tenant has no such job.
Result<bool> RemoveImportJob(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& id);

}  // namespace nq::graph
