// CVE records as "vulnerability" nodes of a tenant: Ingest creates or
// refreshes them, LinkReportedCVEs joins the CVEs that inventory sources
// reported for each system ("exposes" edges), and EnsureVulnSchema merges the
// "Vulnerabilities & Software" community schema into the tenant's schema as a
// new active version when "vulnerability" is not declared yet. The schema step
// of one tenant runs one call at a time (SchemaGate).
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/uuid.h"
#include "vulns/nvd.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nq::data {
class Client;
class GraphNode;
}  // namespace nq::data
namespace nq::graph {
class FollowupQueue;
}

namespace nq::vulnfeed {

// Serialises the schema merge per tenant (a stripe of locks by tenant id).
class SchemaGate {
 public:
  Mutex& For(const Uuid& tenant) { return stripes_[std::hash<std::string>()(tenant.String()) % stripes_.size()]; }

 private:
  std::array<Mutex, 32> stripes_;
};

struct Writer {
  const data::Client* db = nullptr;
  graph::FollowupQueue* followups = nullptr;
  SchemaGate* gate = nullptr;  // none: no serialising (a test)
  Uuid tenant;
  Uuid user;
};

struct IngestResult {
  int64_t Created = 0, Updated = 0;
  bool SchemaActivated = false;
  std::vector<std::string> Warnings;
};
Result<IngestResult> Ingest(const Context& ctx, const std::vector<Record>& records, const Writer& w);

struct LinkResult {
  int64_t SystemsScanned = 0, DistinctCVEs = 0, VulnsCreated = 0, EdgesCreated = 0, EdgesExisting = 0;
  std::vector<std::string> Warnings;
  nlohmann::ordered_json ToJson() const;
};
using RecordLookup = std::function<std::pair<Record, bool>(const Context&, const std::string&)>;
Result<LinkResult> LinkReportedCVEs(const Context& ctx, const RecordLookup& lookup, const Writer& w);

// Whether a version was published by this call.
Result<bool> EnsureVulnSchema(const Context& ctx, const Writer& w);

// The tenant's vulnerability node for a CVE id (exact), or none.
Result<std::shared_ptr<data::GraphNode>> FindVuln(const Context& ctx, const data::Client& db, const std::string& id,
                                                  const Uuid& tenant);
// A typed edge unless one exists: whether it was created.
Result<bool> EnsureEdge(const Context& ctx, const Writer& w, const std::string& type, const Uuid& from, const Uuid& to,
                        const std::string& confidence = "high", const nlohmann::json& properties = nullptr);
// A new vulnerability node with these properties.
Result<Uuid> CreateVuln(const Context& ctx, const Writer& w, const nlohmann::json& properties);

}  // namespace nq::vulnfeed
