// The /graph group in registration order, with the sample routes and the
// tenant's sample storage switch.
#include "api/graph/handlers.h"
#include "api/graph/share.h"
#include "api/graph/write_permission.h"

#include "http/bind.h"
#include "midware/auth.h"

namespace nq::graph::rest {

// Mounts the routes in three tiers: `admin()` in front of schema changes, `writer()` in front of
// changes to nodes, edges, clusters, imports and samples, and the rest bare. A bare route relies
// on its handler for any further check, so a new route that writes the graph needs `writer()`
// before its Bind.
void Register(http::Router& api, const Services& s) {
  using http::Bind;
  // A lambda, so that each route gets a guard made by its own call.
  auto admin = [] { return midware::EnforceGraphAdmin(); };
  // Routes that write the tenant's graph; a read-only member may not.
  auto writer = [] { return RequireGraphWrite(); };
  api.Get("/graph/schema/versions", Bind(ListVersions, s));
  api.Get("/graph/schema/versions/:id", Bind(GetVersion, s));
  api.Get("/graph/schema/community", Bind(ListCommunitySchemas, s));
  api.Post("/graph/schema/versions/adopt-community", admin(), Bind(AdoptCommunitySchema, s));
  api.Get("/graph/schema/labels", Bind(GetAllowedLabels, s));
  api.Put("/graph/schema/labels", admin(), Bind(SetAllowedLabels, s));
  api.Get("/graph/schema/semantic-labels", Bind(GetAllowedSemanticLabels, s));
  api.Put("/graph/schema/semantic-labels", admin(), Bind(SetAllowedSemanticLabels, s));
  api.Put("/graph/nodes/:id/labels", writer(), Bind(SetNodeLabels, s));
  api.Get("/graph/distinct-values", Bind(DistinctValues, s));
  api.Post("/graph/schema/versions", admin(), Bind(CreateVersion, s));
  api.Put("/graph/schema/versions/:id/type-definitions", admin(), Bind(UpdateVersionTypeDefs, s));
  api.Post("/graph/schema/versions/:id/publish", admin(), Bind(PublishVersion, s));
  api.Post("/graph/schema/versions/:id/rollback", admin(), Bind(RollbackVersion, s));
  AcceptImportUploads(api, s);
  api.Post("/graph/bulk", writer(), Bind(BulkImportNodes, s));
  api.Post("/graph/import/csv", writer(), Bind(CsvImport, s));
  api.Post("/graph/import/stix", writer(), Bind(StixImport, s));
  api.Get("/graph/import/jobs", Bind(ListImportJobs, s));
  api.Delete("/graph/import/jobs/:id", writer(), Bind(RemoveImportJob, s));
  AcceptScrapeText(api, s);
  // Mounted without Bind because this handler takes no Services.
  api.Post("/graph/import/scrape", ScrapeText);
  api.Post("/graph/nodes/insights", Bind(HandleBulkNodeInsights, s));
  api.Post("/graph/nodes", writer(), Bind(CreateNode, s));
  api.Get("/graph/nodes", Bind(ListNodes, s));
  api.Get("/graph/nodes/:id", Bind(GetNode, s));
  api.Get("/graph/nodes/:id/neighbors", Bind(GetNodeNeighbors, s));
  api.Put("/graph/nodes/:id", writer(), Bind(UpdateNode, s));
  api.Get("/graph/nodes/:id/property-changes", Bind(ListPropertyChanges, s));
  api.Post("/graph/nodes/:id/source-references", writer(), Bind(AddSourceReference, s));
  api.Post("/graph/nodes/:id/share", writer(), Bind(ShareNode, s));
  api.Delete("/graph/nodes/:id", writer(), Bind(DeleteNode, s));
  api.Get("/samples/storage/", Bind(GetSampleStorage, s));
  // No guard stands here because SetSampleStorage itself tests for the org admin role, which is a
  // different check from `admin()` and `writer()`.
  api.Put("/samples/storage/", Bind(SetSampleStorage, s));
  // Names the ingest and node upload paths again to give them the large body limit. Renaming
  // either route below means changing the list in AcceptSampleUploads as well, or the limit stays
  // with the old path.
  AcceptSampleUploads(api);
  api.Post("/samples/ingest/", writer(), Bind(IngestSample, s));
  api.Get("/graph/nodes/:id/samples/", Bind(ListNodeSamples, s));
  api.Post("/graph/nodes/:id/samples/", writer(), Bind(UploadNodeSample, s));
  api.Post("/graph/nodes/:id/samples/pull/", writer(), Bind(PullNodeSample, s));
  // Downloading needs only a tenant context, so a read-only member may fetch samples though not
  // add or delete them.
  api.Get("/samples/:id/download/", Bind(DownloadNodeSample, s));
  api.Delete("/samples/:id/", writer(), Bind(DeleteNodeSample, s));
  api.Post("/graph/clusters/:id/merge", writer(), Bind(MergeCluster, s));
  api.Post("/graph/clusters/:id/unmerge", writer(), Bind(UnmergeCluster, s));
  api.Get("/graph/clusters/:id/overlap", Bind(ClusterOverlap, s));
  api.Post("/graph/edges", writer(), Bind(CreateEdge, s));
  api.Post("/graph/edges/bulk", writer(), Bind(CreateEdgesBulk, s));
  api.Get("/graph/edges", Bind(ListEdges, s));
  api.Get("/graph/edges/:id", Bind(GetEdge, s));
  api.Post("/graph/edges/:id/share", writer(), Bind(ShareEdge, s));
  api.Delete("/graph/edges/:id", writer(), Bind(DeleteEdge, s));
  // Only the syntax check is mounted here. Running a query is mounted by RegisterQueryRoutes with
  // a rate limit per tenant, and its handler decides on write permission from the kind of
  // statement.
  api.Post("/graph/query/parse", Bind(HandleParseQuery, s));
  api.Get("/graph/schema/introspect", Bind(HandleIntrospect, s));
  api.Get("/graph/schema/node-forms", Bind(HandleNodeForms, s));
  api.Get("/graph/queries", Bind(ListSavedQueries, s));
  // Saved queries do not pass `writer()`, so read-only members reach these handlers too; a rule on
  // who may change one belongs in the handler.
  api.Post("/graph/queries", Bind(CreateSavedQuery, s));
  api.Get("/graph/queries/:id", Bind(GetSavedQuery, s));
  api.Put("/graph/queries/:id", Bind(UpdateSavedQuery, s));
  api.Delete("/graph/queries/:id", Bind(DeleteSavedQuery, s));
}

}  // namespace nq::graph::rest
