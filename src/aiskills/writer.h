// The graph writer behind the writing model tools. A write is committed at
// once, with its provenance, only when the tenant's policy for the skill
// approves writes and the change neither lowers a TLP nor touches what
// identifies a node; otherwise it is staged on the run (pending_writes) for
// an analyst to confirm. A model acts with the starting user's rights: a
// node above the user's clearance is not found.
#pragma once

#include "aiskills/tools.h"
#include "data/client.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nq::aiskills {

struct PendingWrite {
  std::string kind;  // "node", "edge" or "update"
  std::string tool;
  std::string type_name;
  std::string tlp;
  nlohmann::json properties = nlohmann::json::object();
  std::string node_id;
  std::string from_id;
  std::string to_id;
  std::string confidence;
  std::string label;

  nlohmann::json ToMap() const;
  static PendingWrite FromMap(const nlohmann::json& m);
};

// The graph node type and kind properties of a model's indicator type;
// nothing for a type not wired to the graph.
std::optional<std::pair<std::string, nlohmann::json>> IndicatorNodeType(std::string_view type);

struct CommittedNode {
  std::string id, type_name, label;
};
struct CommittedEdge {
  std::string id, type_name, from_id, to_id;
};
struct SkippedNode {
  std::string kind, value, reason;
};
struct CommitResult {
  std::vector<CommittedNode> created;
  std::vector<SkippedNode> skipped;
  std::vector<CommittedEdge> edges;
  std::string graph_query;
};
nlohmann::json CommitResultJson(const CommitResult& r);

struct SkillProvenance;

// "write permission required" (forbidden) unless `actor`, a user of `tenant`,
// may write its graph: what every commit of a model's writes asks first (of
// the starting user under automatic approval, of the confirming analyst).
Error RequireGraphWriter(const Context& ctx, const data::Client& db, const Uuid& actor, const Uuid& tenant);

// Commits staged writes as `actor` in `tenant`: nodes first, then edges, then
// updates, each by itself; a failure is listed as skipped and the next goes on.
CommitResult CommitPendingWrites(const Context& ctx, const data::Client& db, const std::vector<PendingWrite>& writes,
                                 const Uuid& actor, const Uuid& tenant, const SkillProvenance& prov);

// An analyst's confirmation of a finished run's staged writes. The run is
// claimed first by a conditional update, so a second confirmation (or one
// racing another) is refused with a conflict and nothing is written twice.
// Claims a run for its commit; a conflict when it is already claimed or confirmed.
Error ClaimRun(const Context& ctx, const data::Client& db, const Uuid& run, const Uuid& tenant);
// Gives a claim back when its commit wrote nothing, so the run may be confirmed later.
Error ReleaseRunClaim(const Context& ctx, const data::Client& db, const Uuid& run, const Uuid& tenant);
Result<CommitResult> ConfirmRun(const Context& ctx, const data::Client& db, const std::string& run_id,
                                const Uuid& tenant, const Uuid& actor);

class DbGraphWriter : public GraphWriter {
 public:
  explicit DbGraphWriter(const data::Client& db) : db_(db) {}
  Result<WriteOutcome> CreateCluster(const Context& ctx, const tavik::tool::RunContext& rc, const std::string& name,
                                     const std::string& kind, const std::string& description,
                                     const std::string& tlp) const override;
  Result<WriteOutcome> LinkNodes(const Context& ctx, const tavik::tool::RunContext& rc, const std::string& from_id,
                                 const std::string& to_id, const std::string& edge_type,
                                 const std::string& confidence) const override;
  Result<WriteOutcome> ProposeIndicator(const Context& ctx, const tavik::tool::RunContext& rc,
                                        const std::string& type, const std::string& value,
                                        const std::string& context, const std::string& confidence,
                                        const std::string& tlp) const override;
  Result<WriteOutcome> UpdateNode(const Context& ctx, const tavik::tool::RunContext& rc, const std::string& node_id,
                                  const std::string& tlp, const nlohmann::json& properties) const override;

 private:
  Result<bool> AutoApproves(const Context& ctx, const std::string& skill, const Uuid& tenant) const;
  Result<WriteOutcome> Stage(const Context& ctx, const tavik::tool::RunContext& rc, const PendingWrite& w) const;
  // The user's clearance in the tenant; "white" when the user is not one of its own.
  std::string Clearance(const Context& ctx, const Uuid& actor, const Uuid& tenant) const;
  void Record(const Context& ctx, const tavik::tool::RunContext& rc, const Uuid& tenant, const char* type,
              const Uuid& id) const;
  const data::Client& db_;
};

}  // namespace nq::aiskills
