// Classifying free text into ATT&CK techniques with the tenant's model, and
// linking accepted techniques to a graph node: a "uses" edge to a technique
// node per proposal, the technique node made the first time its id is used
// in the tenant.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/graph_node.h"
#include "tavik/llm.h"

#include <memory>
#include <string>
#include <vector>

namespace nq::aiskills::ttp {

struct Proposal {
  std::string technique_id;
  std::string name;
  std::string tactic;  // left out of the JSON when empty
  double confidence = 0;
  std::string evidence;
  std::string rationale;  // left out of the JSON when empty
};

struct AcceptedProposal {
  std::string technique_id;
  std::string name;
  double confidence = 0;
};

struct AppliedTechnique {
  std::string technique_id;
  std::string technique_node_id;
  std::string edge_id;
  bool technique_is_new = false;
};

// T#### or T####.###
bool ValidTechniqueID(std::string_view id);
// "high" from 0.85, "moderate" from 0.5, else "low".
std::string ConfidenceBand(double c);
// "MITRE ATT&CK schema is not active for this tenant"
const Error& ErrAttackSchemaInactive();

// The model's answer cleaned: ids normalised and checked, confidences
// clamped, one proposal per id (the first of the highest), ranked.
Result<std::vector<Proposal>> ParseProposals(std::string_view answer);
// One model call with the fixed instruction and answer schema.
Result<std::vector<Proposal>> Classify(const Context& ctx, const tavik::llm::Provider& p,
                                       const tavik::llm::ProviderConfig& cfg, const std::string& model,
                                       const std::string& text);

// Whether the tenant may use node type `type`: a base type or one its active
// schema version declares.
Result<bool> NodeTypeAllowed(const Context& ctx, const data::Client& db, const Uuid& tenant, const std::string& type);
// The tenant's technique node with that external_id, matched by JSON path; null when none.
Result<std::shared_ptr<data::GraphNode>> FindTechniqueByExternalID(const Context& ctx, const data::Client& db,
                                                                   const std::string& id, const Uuid& tenant);

struct AttachResult {
  std::vector<AppliedTechnique> applied;  // what was written before any failure
  Error err;
};
// Each accepted proposal in order: its technique node (found or made), then
// a "uses" edge from the source node. Stops at the first failure.
AttachResult AttachTechniques(const Context& ctx, const data::Client& db, const std::string& tlp,
                              const std::vector<AcceptedProposal>& proposals, const Uuid& actor, const Uuid& tenant,
                              const Uuid& source);

nlohmann::ordered_json ToJSON(const Proposal& p);
nlohmann::ordered_json ToJSON(const AppliedTechnique& a);

}  // namespace nq::aiskills::ttp
