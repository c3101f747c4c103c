// The graph's REST handlers and what they share. Every handler takes the
// request and the process services; `Register` mounts them in the order of the
// graph's route table.
#pragma once

#include "api/caller/request.h"
#include "core/services.h"
#include "core/uuid.h"
#include "http/app.h"
#include "nqql/doc.h"

#include <cstdint>
#include <memory>

namespace nq::data {
class User;
class Tenant;
}  // namespace nq::data
namespace nq::nqql {
struct QueryBounds;
}

namespace nq::graph::rest {

// Mounts the graph routes on the /api/v1 group, behind the authentication and
// API-key scope guards.
void Register(http::Router& api, const Services& s);

// The caller and its tenant, the 401 answer without one, and the `id` of the
// path (api/caller/request.h).
using api::Caller;
using api::CallerAndTenant;
using api::NoTenantContext;
using api::PathID;

// List headers: X-Total-Count always, X-Result-Truncated "true" when fewer rows
// were returned than match.
void SetExportHeaders(http::Ctx& c, int64_t returned, int64_t total);
// The `limit` query parameter of the two lists: a whole number, 0 when missing
// or not a number (the stores treat 0, negatives and values above 5000 as 5000).
int64_t ListLimit(const http::Ctx& c);

// ---- the query language ----
// POST /graph/query mounts ahead of the API-key scope guard with the per-tenant
// query limiter; the parse route joins the graph group.
void RegisterQueryRoutes(http::Router& api, const Services& s);
Error HandleParseQuery(http::Ctx& c, const Services& s);
Error HandleIntrospect(http::Ctx& c, const Services& s);
Error HandleNodeForms(http::Ctx& c, const Services& s);
// A query text as a document, or the 400 answer: a syntax error's message with
// its byte `offset`.
Result<nqql::Doc> ParseQueryText(std::string_view text);
// The bounds of one query execution as serve was given them; an option left
// at 0 keeps the default.
nqql::QueryBounds QueryBoundsOf(const ServeOptions* o);

// ---- samples ----
Error GetSampleStorage(http::Ctx& c, const Services& s);
Error SetSampleStorage(http::Ctx& c, const Services& s);
Error IngestSample(http::Ctx& c, const Services& s);
Error ListNodeSamples(http::Ctx& c, const Services& s);
Error UploadNodeSample(http::Ctx& c, const Services& s);
Error PullNodeSample(http::Ctx& c, const Services& s);
Error DownloadNodeSample(http::Ctx& c, const Services& s);
Error DeleteNodeSample(http::Ctx& c, const Services& s);
// The two upload routes take bodies up to the sample maximum in base64, read
// to a spool once the caller has passed.
void AcceptSampleUploads(http::Router& api);

// ---- saved queries ----
Error ListSavedQueries(http::Ctx& c, const Services& s);
Error CreateSavedQuery(http::Ctx& c, const Services& s);
Error GetSavedQuery(http::Ctx& c, const Services& s);
Error UpdateSavedQuery(http::Ctx& c, const Services& s);
Error DeleteSavedQuery(http::Ctx& c, const Services& s);

// ---- schema versions ----
Error ListVersions(http::Ctx& c, const Services& s);
Error GetVersion(http::Ctx& c, const Services& s);
Error ListCommunitySchemas(http::Ctx& c, const Services& s);
Error AdoptCommunitySchema(http::Ctx& c, const Services& s);
Error CreateVersion(http::Ctx& c, const Services& s);
Error UpdateVersionTypeDefs(http::Ctx& c, const Services& s);
Error PublishVersion(http::Ctx& c, const Services& s);
Error RollbackVersion(http::Ctx& c, const Services& s);

// ---- node handlers ----
Error HandleBulkNodeInsights(http::Ctx& c, const Services& s);
Error CreateNode(http::Ctx& c, const Services& s);
Error ListNodes(http::Ctx& c, const Services& s);
Error GetNode(http::Ctx& c, const Services& s);
Error UpdateNode(http::Ctx& c, const Services& s);
Error ListPropertyChanges(http::Ctx& c, const Services& s);
Error AddSourceReference(http::Ctx& c, const Services& s);
Error DeleteNode(http::Ctx& c, const Services& s);

// ---- neighbourhood ----
Error GetNodeNeighbors(http::Ctx& c, const Services& s);

// ---- labels and values ----
Error GetAllowedLabels(http::Ctx& c, const Services& s);
Error SetAllowedLabels(http::Ctx& c, const Services& s);
Error GetAllowedSemanticLabels(http::Ctx& c, const Services& s);
Error SetAllowedSemanticLabels(http::Ctx& c, const Services& s);
Error SetNodeLabels(http::Ctx& c, const Services& s);
Error DistinctValues(http::Ctx& c, const Services& s);

// ---- imports ----
// The CSV and STIX uploads may be as large as the server's body limit.
void AcceptImportUploads(http::Router& api, const Services& s);
Error BulkImportNodes(http::Ctx& c, const Services& s);
Error CreateEdgesBulk(http::Ctx& c, const Services& s);
Error CsvImport(http::Ctx& c, const Services& s);
Error StixImport(http::Ctx& c, const Services& s);
// The tenant's CSV and STIX import jobs; removing one (not its rows).
Error ListImportJobs(http::Ctx& c, const Services& s);
Error RemoveImportJob(http::Ctx& c, const Services& s);
// The scrape route's body may pass the ordinary limit (a text of 500,000 bytes
// written with escapes); the text itself is limited to 500,000 bytes.
void AcceptScrapeText(http::Router& api, const Services& s);
Error ScrapeText(http::Ctx& c);

// ---- cluster merges ----
Error MergeCluster(http::Ctx& c, const Services& s);
Error UnmergeCluster(http::Ctx& c, const Services& s);
Error ClusterOverlap(http::Ctx& c, const Services& s);

// ---- edges ----
Error CreateEdge(http::Ctx& c, const Services& s);
Error ListEdges(http::Ctx& c, const Services& s);
Error GetEdge(http::Ctx& c, const Services& s);
Error DeleteEdge(http::Ctx& c, const Services& s);

}  // namespace nq::graph::rest
