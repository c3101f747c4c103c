/*
 * Ties an upload to one job row, found by tenant, kind and digest, so that running the same bytes
 * again yields the same row ids. The caller hashes the upload, opens the job, derives each item's
 * id from the job's id, asks which of those ids are stored and writes the others. Progress is
 * added on the transaction that writes the rows, while opening, completing, marking and removing a
 * job each take a transaction of their own through WriteAlone. Lookups and listings read straight
 * from the client they are given.
 */
#include "graph/import_job.h"

#include "core/strings.h"
#include "data/errors.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/import_job.h"
#include "data/gen/tenant.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <csignal>
#include <cstdlib>

namespace nq::graph {
namespace ij = data::importjob;

namespace {

// Existence is asked in statements of at most this many ids, the list padded
// to a power of two (so that few statement texts stay prepared).
constexpr size_t kStoredChunk = 512;
// 4 MiB, or 4194304 bytes. An upload of 10 MiB is hashed in steps of 4, 4 and 2 MiB, so the
// progress callback is called three times.
constexpr size_t kDigestStep = size_t{4} << 20;
constexpr const char* kRunning = "running";
constexpr const char* kInterrupted = "interrupted";

// Open takes a not-found error from here as leave to create the job, and passes any other error
// on, so the two must stay distinguishable.
Result<std::shared_ptr<data::ImportJob>> FindJob(const Context& ctx, const data::Client& db, const Uuid& tenant,
                                                 const std::string& kind, const std::string& digest) {
  return db.ImportJob()
      .Query()
      .Where(ij::Digest(digest))
      .Where(ij::Kind(kind))
      .Where(ij::Tenant.HasWith({data::tenant::ID(tenant)}))
      .Only(ctx);
}

// Runs the write `fn` on a transaction of its own. On SQLite that is the
// connection that runs every write transaction, an import's batches among
// them: a statement committed on any other connection leaves that one's page
// cache stale, and its next transaction drops the whole cache and reads it
// in again, on whichever worker thread runs it. A job opened and completed
// beside each bulk request did that twice a request, and every worker's
// heap came to keep the freed pages of such a cache.
Error WriteAlone(const Context& ctx, const data::Client& db, const std::function<Error(const data::Client&)>& fn) {
  return data::WithTx(db, ctx, [&](data::Tx& tx) { return fn(tx.GetClient()); });
}

}  // namespace

// An empty upload skips the loop: it still gets the digest of zero bytes, but the callback is
// never called.
std::string UploadDigest(std::string_view bytes, const std::function<void(const char*)>& read_upto) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  bool ok = c != nullptr && EVP_DigestInit_ex(c, EVP_sha256(), nullptr) == 1;
  for (size_t at = 0; ok && at < bytes.size(); at += kDigestStep) {
    const size_t n = std::min(kDigestStep, bytes.size() - at);
    ok = EVP_DigestUpdate(c, bytes.data() + at, n) == 1;
    // The pointer is one past the last byte hashed, so the last call gets the end of the upload.
    // It is a position and must not be read through.
    if (read_upto) read_upto(bytes.data() + at + n);
  }
  ok = ok && EVP_DigestFinal_ex(c, md.data(), &len) == 1;
  // Freeing a null context does nothing, so this line serves the failed allocation as well.
  EVP_MD_CTX_free(c);
  if (!ok) std::abort();  // SHA-256 is always there; nothing sound can follow without it
  return strings::Hex(md.data(), len);
}

// Ends in one of three ways: a stored job is resumed, a new one is created, or a job that another
// request created in between is taken over. `actor` and `total` are used for a new row alone; a
// resumed job keeps what was recorded first.
Result<std::shared_ptr<ImportJob>> ImportJob::Open(const Context& ctx, const data::Client& db, const Uuid& tenant,
                                                   const Uuid& actor, const std::string& kind,
                                                   const std::string& digest, int64_t total) {
  auto job = std::make_shared<ImportJob>();
  auto found = FindJob(ctx, db, tenant, kind, digest);
  if (found.ok()) {
    job->id_ = (*found)->ID;
    job->resumed_ = true;
    // Just an interrupted job needs a write. One that is running or completed is handed back with
    // its status as it stands.
    if ((*found)->Status == kInterrupted) {
      Error failed = WriteAlone(ctx, db, [&](const data::Client& tx) {
        // The status is tested again in the write itself, so a job that has left "interrupted"
        // since the lookup is not set back to running.
        return tx.ImportJob().Update().Where(ij::ID(job->id_)).Where(ij::Status(kInterrupted)).SetStatus(kRunning)
            .Exec(ctx);
      });
      if (failed) return Wrap(failed, "resuming import job: ");
    }
    return job;
  }
  if (!data::IsNotFound(found.error())) return Wrap(found.error(), "reading import job: ");
  Error failed = WriteAlone(ctx, db, [&](const data::Client& tx) {
    auto b = tx.ImportJob().Create().SetTenantID(tenant).SetKind(kind).SetDigest(digest).SetItemsTotal(total);
    if (!actor.IsNil()) b.SetCreatedBy(actor);
    auto made = b.Save(ctx);
    // Set before the commit is known. If the commit fails, the job is either dropped with the
    // error or given the id of the row found below.
    if (made.ok()) job->id_ = (*made)->ID;
    return made.error();
  });
  if (!failed) return job;
  // The same upload started at the same moment: go on with that job.
  if (data::IsConstraintError(failed)) {
    // A second lookup, made after the failed transaction has ended, finds the row that won. If
    // there is none, the constraint was a different one and the first error is returned.
    found = FindJob(ctx, db, tenant, kind, digest);
    if (found.ok()) {
      job->id_ = (*found)->ID;
      job->resumed_ = true;
      return job;
    }
  }
  return Wrap(failed, "creating import job: ");
}

// The id depends on the job's id and the text "what:index" alone, for example "node:7". Changing
// that text or the hash would give stored rows other ids, and a resumed job would then write them
// a second time.
Uuid ImportJob::ItemID(std::string_view what, size_t index) const {
  // A name-based (version 5) UUID in the job's id as namespace.
  const std::string name = fmt::format("{}:{}", what, index);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  bool ok = c != nullptr && EVP_DigestInit_ex(c, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(c, id_.bytes().data(), id_.bytes().size()) == 1 &&
            EVP_DigestUpdate(c, name.data(), name.size()) == 1 && EVP_DigestFinal_ex(c, md.data(), &len) == 1;
  EVP_MD_CTX_free(c);
  // SHA-1 gives 20 bytes, of which the first 16 become the id.
  if (!ok || len < 16) std::abort();
  std::array<uint8_t, 16> b{};
  std::copy_n(md.begin(), 16, b.begin());
  // The upper four bits of byte 6 become the version, 5: 0xab turns into 0x5b. The top two bits of
  // byte 8 become the variant, binary 10: 0xff turns into 0xbf.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x50);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return Uuid(b);
}

// Answers with the subset of `ids` that exists. An empty list runs no query and gives an empty
// set.
Result<std::set<Uuid>> ImportJob::Stored(const Context& ctx, const data::Client& db, const std::vector<Uuid>& ids,
                                         bool edges) const {
  std::set<Uuid> out;
  for (size_t s = 0; s < ids.size(); s += kStoredChunk) {
    std::vector<Uuid> part(ids.begin() + s, ids.begin() + std::min(ids.size(), s + kStoredChunk));
    // Padding repeats the last id, which changes nothing in an IN list: 5 ids are asked as 8, and
    // 513 as one statement of 512 and one of 1. The part is never empty here, so back() is valid.
    part.resize(std::bit_ceil(part.size()), part.back());
    auto found = edges ? db.GraphEdge().Query().Where(data::graphedge::ID.In(part)).IDs(ctx)
                       : db.GraphNode().Query().Where(data::graphnode::ID.In(part)).IDs(ctx);
    if (!found.ok()) return Wrap(found.error(), "reading stored rows of import job: ");
    out.insert(found->begin(), found->end());
  }
  return out;
}

// The database adds `n` to the count, so no earlier value has to be read. Being on the batch's
// transaction, the count is rolled back together with the rows.
Error ImportJob::Advance(const Context& ctx, const data::Client& tx, size_t n) const {
  if (n == 0) return Error();
  auto up = tx.ImportJob().UpdateOneID(id_).AddItemsWritten(static_cast<int64_t>(n)).Save(ctx);
  if (!up.ok()) return Wrap(up.error(), "advancing import job: ");
  return Error();
}

void ImportJob::Committed() {
  // The order of the tests matters: commits are not counted when the limit is 0 or the job was
  // resumed. With a limit of 3 the third call raises the signal; a resumed run gets past it.
  if (kill_after_ > 0 && !resumed_ && ++commits_ >= kill_after_) std::raise(SIGKILL);
}

Error ImportJob::Complete(const Context& ctx, const data::Client& db, const std::vector<std::string>& errors,
                          int64_t undeclared, const std::vector<std::string>& warnings) const {
  // Keeps the first kKeptErrors texts in order. With 250 errors the row lists 100, while its
  // failed count still says 250.
  auto first = [](const std::vector<std::string>& texts) {
    auto kept = nlohmann::json::array();
    for (size_t i = 0; i < texts.size() && i < kKeptErrors; ++i) kept.push_back(texts[i]);
    return kept;
  };
  Error failed = WriteAlone(ctx, db, [&](const data::Client& tx) {
    auto up = tx.ImportJob()
                  .UpdateOneID(id_)
                  .SetStatus("completed")
                  .SetItemsFailed(static_cast<int64_t>(errors.size()))
                  .SetItemsUndeclaredType(undeclared);
    if (!errors.empty()) up.SetErrors(first(errors));
    if (!warnings.empty()) up.SetWarnings(first(warnings));
    return up.Save(ctx).error();
  });
  if (failed) return Wrap(failed, "completing import job: ");
  return Error();
}

// A single update moves all running jobs at once, and the count is handed out only after the
// transaction has succeeded.
Result<int64_t> MarkImportJobsInterrupted(const Context& ctx, const data::Client& db) {
  int64_t marked = 0;
  Error failed = WriteAlone(ctx, db, [&](const data::Client& tx) {
    auto n = tx.ImportJob().Update().Where(ij::Status(kRunning)).SetStatus(kInterrupted).Save(ctx);
    if (n.ok()) marked = *n;
    return n.error();
  });
  if (failed) return Wrap(failed, "marking interrupted import jobs: ");
  return marked;
}

Result<nlohmann::ordered_json> ListImportJobs(const Context& ctx, const data::Client& db, const Uuid& tenant) {
  auto jobs = db.ImportJob()
                  .Query()
                  .Where(ij::Tenant.HasWith({data::tenant::ID(tenant)}))
                  .Order(ij::CreatedAt.Desc())
                  .All(ctx);
  if (!jobs.ok()) return Wrap(jobs.error(), "listing import jobs: ");
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& j : *jobs) {
    nlohmann::ordered_json one;
    one["id"] = j->ID.String();
    one["kind"] = j->Kind;
    one["status"] = j->Status;
    one["digest"] = j->Digest;
    one["items_written"] = j->ItemsWritten;
    one["items_total"] = j->ItemsTotal;
    one["items_failed"] = j->ItemsFailed;
    // A column that holds no array is listed as [], so readers of the listing can rely on a list
    // here and in "warnings".
    one["errors"] = j->Errors.is_array() ? nlohmann::ordered_json(j->Errors) : nlohmann::ordered_json::array();
    one["items_undeclared_type"] = j->ItemsUndeclaredType;
    one["warnings"] = j->Warnings.is_array() ? nlohmann::ordered_json(j->Warnings) : nlohmann::ordered_json::array();
    one["created_at"] = j->CreatedAt.RFC3339();
    one["updated_at"] = j->UpdatedAt.RFC3339();
    out.push_back(std::move(one));
  }
  return out;
}

// The tenant is part of the delete's condition, so the id of another tenant's job removes nothing
// and answers false, just like an unknown id.
Result<bool> RemoveImportJob(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& id) {
  bool removed = false;
  Error failed = WriteAlone(ctx, db, [&](const data::Client& tx) {
    auto gone =
        tx.ImportJob().Delete().Where(ij::ID(id)).Where(ij::Tenant.HasWith({data::tenant::ID(tenant)})).Exec(ctx);
    if (gone.ok()) removed = *gone > 0;
    return gone.error();
  });
  if (failed) return Wrap(failed, "removing import job: ");
  return removed;
}

}  // namespace nq::graph
