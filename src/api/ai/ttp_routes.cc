// ATT&CK classification: the tenant's model proposes techniques for a text,
// and an analyst applies accepted ones to a node.
#include "aiskills/keyseal.h"
#include "aiskills/ttp.h"
#include "api/ai/ai_routes.h"
#include "api/caller/request.h"
#include "api/graph/write_permission.h"
#include "core/reqbody.h"
#include "data/gen/user.h"
#include "http/bind.h"
#include "http/errors.h"
#include "midware/request_locals.h"

#include <nlohmann/json.hpp>

namespace nq::ai {

using api::SendJSON;
using OJson = nlohmann::ordered_json;

namespace {

// Serves two POST routes that share no state: one asks the tenant's AI model which techniques a
// text describes, the other attaches the techniques a client sends back to a graph node. Both take
// the tenant from the caller, not from the body. The classify handler keeps no proposals: they go
// to the client, and the apply handler works from whatever list it receives, without looking up an
// earlier classification.
struct ClassifyInput {
  std::string text;
};
NQ_BODY(ClassifyInput, NQ_FIELD(text))

Error Classify(http::Ctx& c, const Services& s) {
  auto caller = api::CallerAndTenant(c);
  if (!caller) return api::NoTenantContext();
  const Uuid tenant = caller->tenant->ID;
  ClassifyInput in;
  if (Error e = reqbody::Parse(c, in); e || in.text.empty()) return http::Fail(400, "text is required");
  // This must come before the bundle is dereferenced below; an install without these services gets
  // a 412 here.
  if (!s.skills || !s.skills->providers || !s.db) return http::Fail(412, "AI is not available on this install");
  const aiskills::RuntimeBundle& b = *s.skills;
  const Context& ctx = c.RequestContext();
  auto cfg = aiskills::ResolveProviderConfig(ctx, *s.db, *b.sealer, b.nq_credential, tenant);
  if (!cfg.ok()) {
    return http::Fail(412, "no AI provider configured \xE2\x80\x94 set one in Settings \xE2\x86\x92 AI Provider");
  }
  auto provider = b.providers->Get(cfg->provider);
  if (!provider.ok()) return http::Fail(412, provider.error().Message());
  auto model = tavik::llm::Resolve(&*cfg, "balanced");
  if (!model.ok()) return http::Fail(412, model.error().Message());
  auto proposals = aiskills::ttp::Classify(ctx, **provider, *cfg, *model, in.text);
  // The configuration, provider and model failures above are answered 412, as setup problems. Once
  // classification itself has been tried, a failure is answered 502 instead.
  if (!proposals.ok()) return http::Fail(502, "classification failed: " + proposals.error().Message());
  OJson list = OJson::array();
  for (const auto& p : *proposals) list.push_back(aiskills::ttp::ToJSON(p));
  // A failed lookup reads as false, the same as an inactive type, so it never costs the client the
  // proposals already obtained.
  auto active = aiskills::ttp::NodeTypeAllowed(ctx, *s.db, tenant, "technique");
  return SendJSON(c, 200, OJson{{"proposals", std::move(list)}, {"attack_schema_active", active.ok() && *active}});
}

// The confidence starts at 0 so that it never holds an indeterminate value.
struct AcceptedInput {
  std::string technique_id, name;
  double confidence = 0;
};
NQ_BODY(AcceptedInput, NQ_FIELD(technique_id) NQ_FIELD(name) NQ_FIELD(confidence))
struct ApplyInput {
  std::string source_node_id, tlp;
  std::vector<AcceptedInput> proposals;
};
NQ_BODY(ApplyInput, NQ_FIELD(source_node_id) NQ_FIELD(tlp) NQ_FIELD(proposals))

Error ApplyTechniques(http::Ctx& c, const Services& s) {
  auto caller = api::CallerAndTenant(c);
  if (!caller) return api::NoTenantContext();
  const Uuid tenant = caller->tenant->ID;
  ApplyInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.proposals.empty()) return http::Fail(400, "at least one proposal is required");
  auto source = Uuid::Parse(in.source_node_id);
  if (!source.ok()) return http::Fail(400, "valid source_node_id is required");
  // Applying writes the graph: the caller needs that right.
  if (!graph::rest::ResolveWritePermission(*caller->user, c.Locals(accounts::kAPIKeyScopesLocal))) {
    return http::Fail(403, "graph write permission required");
  }
  std::vector<aiskills::ttp::AcceptedProposal> accepted;
  // The values are passed by position, so their order here has to match what AcceptedProposal
  // expects.
  for (const auto& p : in.proposals) accepted.push_back({p.technique_id, p.name, p.confidence});
  // The result can carry applied entries and an error side by side, for instance two entries
  // written before a third failed, so both have to be read.
  auto r = aiskills::ttp::AttachTechniques(c.RequestContext(), *s.db, in.tlp, accepted, caller->user->ID, tenant,
                                           *source);
  // Built before the error is looked at, because the 422 reply carries this list as well as the
  // 200 one.
  OJson applied = OJson::array();
  for (const auto& a : r.applied) applied.push_back(aiskills::ttp::ToJSON(a));
  if (r.err) {
    if (r.err.Is(aiskills::ttp::ErrAttackSchemaInactive())) {
      return http::Fail(400, "MITRE ATT&CK schema is not active \xE2\x80\x94 adopt it under Graph Schema before "
                             "applying techniques");
    }
    // What was written before the failure stays, and is listed.
    return SendJSON(c, 422, OJson{{"error", r.err.Message()}, {"applied", std::move(applied)}});
  }
  return SendJSON(c, 200, OJson{{"applied", std::move(applied)}});
}

}  // namespace

void RegisterClassifyRoutes(http::Router& api, const Services& s) {
  api.Post("/ttp/classify", http::Bind(Classify, s));
  api.Post("/ttp/apply", http::Bind(ApplyTechniques, s));
}

}  // namespace nq::ai
