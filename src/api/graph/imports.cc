// The import routes: a JSON list of nodes and edges, a list of edges alone, a
// CSV file of nodes and a STIX 2.1 bundle. An answer is 201 when every item
// went in, 207 when some failed and some went in, 400 when nothing went in.
// Each import is recorded as a job of the tenant and its upload's digest
// (graph/import_job.h): the same upload sent again resumes it and answers as
// the whole import would have.
#include "core/json.h"
#include "core/reqbody.h"
#include "core/serve_options.h"
#include "core/spool.h"
#include "graph/bundle_reader.h"
#include "core/heap.h"
#include "graph/import.h"
#include "graph/import_job.h"
#include "api/graph/bulk_body.h"
#include "api/graph/handlers.h"
#include "api/graph/views.h"
#include "http/bind.h"
#include "http/errors.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>

namespace nq::graph {

NQ_BODY(BulkEdgeInput,
        NQ_FIELD(type_name) NQ_FIELD(from_node_id) NQ_FIELD(to_node_id) NQ_FIELD(confidence) NQ_FIELD(source_type)
        NQ_FIELD(properties))

}  // namespace nq::graph

namespace nq::graph::rest {
namespace {

constexpr size_t kMaxBulkItems = 1000;
constexpr size_t kMaxSTIXFileBytes = 52428800;  // 50 MiB
constexpr std::ptrdiff_t kReleaseStep = std::ptrdiff_t{4} << 20;
constexpr const char* kMissingFile = "file is required (multipart form field 'file')";

struct BulkInput {
  std::vector<BulkNodeInput> nodes;
  std::vector<BulkEdgeInput> edges;
};
NQ_BODY(BulkInput, NQ_FIELD(nodes) NQ_FIELD(edges))

struct BulkEdgesInput {
  std::vector<BulkEdgeInput> edges;
};
NQ_BODY(BulkEdgesInput, NQ_FIELD(edges))

int ImportStatus(const std::vector<std::string>& errors, size_t created) {
  if (errors.empty()) return 201;
  return created > 0 ? 207 : 400;
}

ImportTarget TargetOf(const Caller& who, const Services& s) {
  return ImportTarget{who.user->ID, who.tenant->ID, s.graph_followups};
}

Error SendImport(http::Ctx& c, int status, std::string text) {
  c.Status(status);
  return c.SendJSONText(std::move(text));
}

// An upload's answer may list a million ids: it is written once, in pieces,
// to a spool (a file past 1 MiB) and sent from there.
Error SendImportSpooled(http::Ctx& c, int status, const BulkResult& r, bool errors_null = false,
                        std::string_view extra = {}) {
  Spool answer;
  if (Error e = r.WriteJson([&](std::string_view piece) { return answer.Append(piece); }, errors_null, extra)) {
    return http::ServerFail("failed to write the answer", e);
  }
  c.Status(status);
  c.Set("Content-Type", "application/json");
  return c.SendSpool(std::move(answer));
}

// Where the multipart file field "file" lies in the spooled body; nothing
// when the body is not multipart or has no such field.
std::optional<reqbody::FormPartAt> FormFile(http::Ctx& c, const Spool& body) {
  const std::string ct(c.Get("Content-Type"));
  if (ct.find("multipart/form-data") == std::string::npos) return std::nullopt;
  auto parts = reqbody::ScanMultipartParts(ct, body);
  if (!parts.ok()) return std::nullopt;
  for (auto& p : *parts) {
    if (p.name == "file" && p.is_file) return std::move(p);
  }
  return std::nullopt;
}

// The job of an upload (a file, or the body of a bulk request), opened for
// the caller's tenant. Under --test,
// NQDB_E2E_IMPORT_KILL_AFTER_COMMITS=N makes the first run of a job kill the
// process after N committed batches (the end-to-end tests of resuming).
Result<std::shared_ptr<ImportJob>> OpenJob(http::Ctx& c, const Services& s, const Caller& who, const char* kind,
                                           const std::string& digest, int64_t total) {
  auto job = ImportJob::Open(c.RequestContext(), *s.db, who.tenant->ID, who.user->ID, kind, digest, total);
  if (!job.ok()) return job.error();
  if (s.options && s.options->test) {
    (*job)->KillAfterCommits(std::atoi(s.options->test_hooks.import_kill_after_commits.c_str()));
  }
  return job;
}

constexpr const char* kJobFailed = "failed to record the import";

}  // namespace

Error BulkImportNodes(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  const heap::PromptReturns::Scope heavy = heap::HeavyWork(s.heap_returns);  // ends after what it frees
  BulkInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.nodes.empty() && in.edges.empty()) return http::Fail(400, "at least one node or edge is required");
  if (in.nodes.size() > kMaxBulkItems) return http::Fail(400, "maximum 1000 nodes per request");
  if (in.edges.size() > kMaxBulkItems) return http::Fail(400, "maximum 1000 edges per request");
  auto job = OpenJob(c, s, *who, "bulk", UploadDigest(c.Body()), static_cast<int64_t>(in.nodes.size() + in.edges.size()));
  if (!job.ok()) return http::ServerFail(kJobFailed, job.error());
  ImportTarget to = TargetOf(*who, s);
  to.job = job->get();
  BulkResult r = BulkImport(c.RequestContext(), *s.db, in.nodes, in.edges, to);
  if (Error e = c.RequestContext().Err()) return e;
  if (Error e = (*job)->Complete(c.RequestContext(), *s.db, r.errors)) return http::ServerFail(kJobFailed, e);
  return SendImport(c, ImportStatus(r.errors, r.node_ids.size() + r.edge_ids.size()), r.JsonText());
}

Error CreateEdgesBulk(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  const heap::PromptReturns::Scope heavy = heap::HeavyWork(s.heap_returns);  // ends after what it frees
  BulkEdgesInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.edges.empty()) return http::Fail(400, "edges array is required and must be non-empty");
  if (in.edges.size() > kMaxBulkItems) return http::Fail(400, "maximum 1000 edges per request");
  auto job = OpenJob(c, s, *who, "edges", UploadDigest(c.Body()), static_cast<int64_t>(in.edges.size()));
  if (!job.ok()) return http::ServerFail(kJobFailed, job.error());
  ImportTarget to = TargetOf(*who, s);
  to.job = job->get();
  BulkResult r = BulkImport(c.RequestContext(), *s.db, {}, in.edges, to);
  if (Error e = c.RequestContext().Err()) return e;
  if (Error e = (*job)->Complete(c.RequestContext(), *s.db, r.errors)) return http::ServerFail(kJobFailed, e);
  return SendImport(c, ImportStatus(r.errors, r.edge_ids.size()), r.JsonText());
}

Error CsvImport(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  const heap::PromptReturns::Scope heavy = heap::HeavyWork(s.heap_returns);  // ends after what it frees
  if (Error e = c.ReceiveBody()) return e;
  const Spool& body = c.SpooledBody();
  std::optional<reqbody::FormPartAt> part = FormFile(c, body);
  if (!part) return http::Fail(400, kMissingFile);
  auto file = body.View(part->offset, part->size);
  if (!file.ok()) return http::ServerFail("failed to read the upload", file.error());
  // Rows are written in batches as they are read; the parse errors come first
  // in the answer.
  const Context& ctx = c.RequestContext();
  BulkResult created;
  created.edges_unset = true;
  // The mapped pages already read are handed back every few MiB, so the
  // upload costs the server no more memory at a million rows than at ten.
  const char* released = file->bytes().data();
  auto read_upto = [&](const char* upto) {
    if (upto - released < kReleaseStep) return;
    file->Release(upto);
    released = upto;
  };
  // The pass that digests the upload also counts its rows, the job's total.
  CsvRowCounter rows;
  const char* counted = file->bytes().data();
  const std::string digest = UploadDigest(file->bytes(), [&](const char* upto) {
    rows.Feed(std::string_view(counted, static_cast<size_t>(upto - counted)));
    counted = upto;
    file->Release(upto);
  });
  // The job is opened with the first row to write: a file refused for its
  // header, or without a good row, leaves none.
  std::shared_ptr<ImportJob> job;
  Error job_err;
  std::optional<CsvNodeWriter> writer;
  std::vector<std::string> parse_errors;
  Error bad = ParseCSVNodes(
      file->bytes(), parse_errors, [&](CsvNodeRow&& row) {
        if (ctx.Err() || job_err) return;
        if (!writer) {
          auto opened = OpenJob(c, s, *who, "csv", digest, rows.Rows());
          if (!opened.ok()) {
            job_err = opened.error();
            return;
          }
          job = std::move(*opened);
          ImportTarget to = TargetOf(*who, s);
          to.job = job.get();
          writer.emplace(ctx, *s.db, to, created);
        }
        writer->Add(std::move(row));
      },
      read_upto);
  if (job_err) return http::ServerFail(kJobFailed, job_err);
  if (writer && !ctx.Err()) writer->Flush();
  if (bad) parse_errors.push_back(bad.Message());
  if (Error e = ctx.Err()) return e;
  parse_errors.insert(parse_errors.end(), std::make_move_iterator(created.errors.begin()),
                      std::make_move_iterator(created.errors.end()));
  created.errors = std::move(parse_errors);
  if (job) {
    const UndeclaredTypeRows& undeclared = writer->undeclared();
    if (Error e = job->Complete(ctx, *s.db, created.errors, undeclared.rows, undeclared.warnings)) {
      return http::ServerFail(kJobFailed, e);
    }
  }
  return SendImportSpooled(c, ImportStatus(created.errors, created.node_ids.size()), created);
}

Error StixImport(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  const heap::PromptReturns::Scope heavy = heap::HeavyWork(s.heap_returns);  // ends after what it frees
  if (Error e = c.ReceiveBody()) return e;
  const Spool& body = c.SpooledBody();
  std::optional<reqbody::FormPartAt> part = FormFile(c, body);
  auto bytes = part ? body.View(part->offset, std::min(part->size, kMaxSTIXFileBytes)) : body.View(0, body.size());
  if (!bytes.ok()) return http::ServerFail("failed to read the upload", bytes.error());
  const Context& ctx = c.RequestContext();
  // Each pass over the mapped bundle hands back the pages it has read.
  auto release = [&](const char* upto) { bytes->Release(upto); };
  const std::string digest = UploadDigest(bytes->bytes(), release);
  // The job is opened once the bundle's form has passed.
  std::shared_ptr<ImportJob> job;
  Error job_err;
  auto start = [&](ImportTarget& to, int64_t total) -> Error {
    auto opened = OpenJob(c, s, *who, "stix", digest, total);
    if (!opened.ok()) return job_err = opened.error();
    job = std::move(*opened);
    to.job = job.get();
    return Error();
  };
  auto imported = ImportSTIXBundle(ctx, *s.db, bytes->bytes(), TargetOf(*who, s), release, start);
  if (job_err) return http::ServerFail(kJobFailed, job_err);
  if (!imported.ok()) return http::Fail(400, imported.error().Message());
  if (Error e = ctx.Err()) return e;
  const STIXImportResult& done = imported->done;
  const BulkResult& r = done.result;
  if (Error e = job->Complete(ctx, *s.db, r.errors)) return http::ServerFail(kJobFailed, e);
  const char* adopted = imported->schema_adopted ? R"("schema_adopted":true)" : R"("schema_adopted":false)";
  return SendImportSpooled(c, ImportStatus(r.errors, r.node_ids.size() + r.edge_ids.size()), r, true, adopted);
}

Error ListImportJobs(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto jobs = graph::ListImportJobs(c.RequestContext(), *s.db, who->tenant->ID);
  if (!jobs.ok()) return http::ServerFail("failed to list import jobs", jobs.error());
  return SendJSON(c, 200, nlohmann::ordered_json{{"jobs", std::move(*jobs)}});
}

Error RemoveImportJob(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = PathID(c);
  if (!id.ok()) return id.error();
  auto gone = graph::RemoveImportJob(c.RequestContext(), *s.db, who->tenant->ID, *id);
  if (!gone.ok()) return http::ServerFail("failed to remove import job", gone.error());
  if (!*gone) return http::Fail(404, "import job not found");
  c.Status(204);
  return Error();
}

void AcceptImportUploads(http::Router& api, const Services& s) {
  size_t limit = size_t{64} << 20;
  if (s.options && s.options->body_limit_mb > 0) limit = static_cast<size_t>(s.options->body_limit_mb) << 20;
  api.app().AcceptLargeBody("POST", api.prefix() + "/graph/import/csv", limit, http::BodyStore::kSpool);
  api.app().AcceptLargeBody("POST", api.prefix() + "/graph/import/stix", limit, http::BodyStore::kSpool);
}

}  // namespace nq::graph::rest
