// The tenant's AI settings on the organisation administrators' /tenant
// group: the provider settings with their connection test, the request to
// the administrators to set them, and the skill catalog with its policies.
#include "aiskills/bundle.h"
#include "aiskills/catalog.h"
#include "aiskills/keyseal.h"
#include "api/ai/ai_routes.h"
#include "api/ai/caller.h"
#include "api/caller/request.h"
#include "core/json.h"
#include "core/reqbody.h"
#include "core/strings.h"
#include "data/gen/audit_log.h"
#include "data/gen/provider_config.h"
#include "data/gen/skill.h"
#include "data/gen/skill_policy.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/bind.h"
#include "http/errors.h"
#include "tavik/skill.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <set>

namespace nq::ai {

using api::SendJSON;
using OJson = nlohmann::ordered_json;

namespace {

namespace pc = data::providerconfig;
namespace sk = data::skill;
namespace sp = data::skillpolicy;


// ---- provider settings

const std::vector<std::string>& Providers() {
  // The names PutProviderConfig accepts; the same list is sent back with its 400 so that a client
  // can show the choices. Built on first use and shared from then on.
  static const std::vector<std::string> kNames = {"anthropic", "openai", "google", "nq"};
  return kNames;
}

// The settings as clients see them. The stored key is not part of the reply, only whether one is
// set, so a form can show that state without the sealed value leaving the server.
OJson ProviderJSON(const data::ProviderConfig& row) {
  OJson map = OJson::object();
  if (row.ModelMap.is_object())
    for (auto it = row.ModelMap.begin(); it != row.ModelMap.end(); ++it) map[it.key()] = *it;
  OJson out = {{"id", row.ID.String()},
               {"provider", row.Provider},
               {"api_key_set", !row.APIKey.empty()},
               {"base_url", row.BaseURL},
               {"model_map", std::move(map)}};
  // Left out until a test has been recorded, while last_test_ok is always present. A client needs
  // both to tell "not tested" from "failed".
  if (row.LastTestAt) out["last_test_at"] = Seconds(*row.LastTestAt);
  out["last_test_ok"] = row.LastTestOk;
  return out;
}

// The tenant's settings row. Having none is reported as an error that IsNotFound recognises, and
// callers must tell it apart from a failed read.
Result<std::shared_ptr<data::ProviderConfig>> ProviderRow(const Context& ctx, const data::Client& db,
                                                          const Uuid& tenant) {
  return db.ProviderConfig().Query().Where(pc::Tenant.HasWith({data::tenant::ID(tenant)})).Only(ctx);
}

Error GetProviderConfig(http::Ctx& c, const Services& s) {
  auto who = CallerOf(c);
  if (!who) return NotAuthenticated();
  auto row = ProviderRow(c.RequestContext(), *s.db, who->tenant);
  if (!row.ok()) {
    if (data::IsNotFound(row.error())) return http::Fail(404, "no provider configured");
    return http::ServerFail("failed to read provider settings", row.error());
  }
  return SendJSON(c, 200, ProviderJSON(**row));
}

// The model map isn't accepted from the client, as it follows from the provider. An empty api_key
// means that no new key is given.
struct ProviderBody {
  std::string provider, api_key, base_url;
};
NQ_BODY(ProviderBody, NQ_FIELD(provider) NQ_FIELD(api_key) NQ_FIELD(base_url))

Error PutProviderConfig(http::Ctx& c, const Services& s) {
  auto who = CallerOf(c);
  if (!who) return NotAuthenticated();
  ProviderBody body;
  if (strings::Trim(c.Body()).empty()) return http::Fail(400, "invalid body");
  if (Error e = reqbody::Parse(c, body)) return http::Fail(400, "invalid body");
  const auto& allowed = Providers();
  // The comparison is exact, so "OpenAI" is refused while "openai" passes.
  if (std::find(allowed.begin(), allowed.end(), body.provider) == allowed.end()) {
    return http::Fail(400, "invalid provider").With("allowed_provider", allowed);
  }
  nlohmann::json model_map = nlohmann::json::object();
  // Rebuilt on every save, so the map always belongs to the provider being saved and leaves no
  // entries from an earlier one.
  for (const auto& [cls, model] : aiskills::ModelMapFor(body.provider)) model_map[cls] = model;
  const Context& ctx = c.RequestContext();
  auto existing = ProviderRow(ctx, *s.db, who->tenant);
  // Only "not found" may lead on to the create below. Treating a failed read the same way would
  // try to add a second row for a tenant that already has one.
  if (!existing.ok() && !data::IsNotFound(existing.error())) {
    return http::ServerFail("failed to read provider settings", existing.error());
  }
  std::string sealed;
  if (!body.api_key.empty()) {
    // The key is sealed together with the tenant's id, and only the sealed form is handed to the
    // row. If sealing fails, the request ends here with nothing saved.
    auto k = s.skills->sealer->Encrypt(body.api_key, who->tenant);
    if (!k.ok()) return http::ServerFail("failed to seal the api key", k.error());
    sealed = std::move(*k);
  }
  // Holds an error until one of the two branches stores its result.
  Result<std::shared_ptr<data::ProviderConfig>> saved = Error();
  if (existing.ok()) {
    auto u = s.db->ProviderConfig()
                 .UpdateOne(*existing)
                 .SetProvider(body.provider)
                 .SetBaseURL(body.base_url)
                 .SetModelMap(model_map)
                 .SetUpdatedByID(who->user->ID);
    // Without a new key the column isn't touched, so a client can change the base URL without
    // sending the key again. Setting the empty string here would erase the stored key.
    if (!sealed.empty()) u.SetAPIKey(sealed);
    saved = u.Save(ctx);
  } else {
    auto b = s.db->ProviderConfig()
                 .Create()
                 .SetTenantID(who->tenant)
                 .SetUpdatedByID(who->user->ID)
                 .SetProvider(body.provider)
                 .SetBaseURL(body.base_url)
                 .SetModelMap(model_map);
    // A first save without a key is allowed; the reply then says api_key_set false.
    if (!sealed.empty()) b.SetAPIKey(sealed);
    saved = b.Save(ctx);
  }
  if (!saved.ok()) return http::ServerFail("failed to save provider settings", saved.error());
  return SendJSON(c, 200, ProviderJSON(**saved));
}

Error DeleteProviderConfig(http::Ctx& c, const Services& s) {
  auto who = CallerOf(c);
  if (!who) return NotAuthenticated();
  // Deleting when nothing is stored also ends in 204, so the call can be repeated without harm.
  // DeleteSkill differs and answers 404 in that case.
  auto n = s.db->ProviderConfig().Delete().Where(pc::Tenant.HasWith({data::tenant::ID(who->tenant)})).Exec(c.RequestContext());
  if (!n.ok()) return http::ServerFail("failed to delete provider settings", n.error());
  return c.SendStatus(204);
}

// {"type":"object","properties":{"pong":{"type":"string"}},"required":["pong"]}
constexpr const char* kPongSchema = R"({"type":"object","properties":{"pong":{"type":"string"}},"required":["pong"]})";

// Sends one tiny chat request with the tenant's settings, resolved in the same way as for a skill
// run. Trouble with the settings is answered with 412, trouble with the provider with 502, and
// each of these carries ok=false, so clients can read one flag whatever the status.
Error TestProviderConfig(http::Ctx& c, const Services& s) {
  auto who = CallerOf(c);
  if (!who) return NotAuthenticated();
  if (!s.skills) return http::Fail(503, "tavik bundle not configured");
  const aiskills::RuntimeBundle& b = *s.skills;
  const Context& ctx = c.RequestContext();
  auto cfg = aiskills::ResolveProviderConfig(ctx, *s.db, *b.sealer, b.nq_credential, who->tenant);
  if (!cfg.ok()) return http::Fail(412, cfg.error().Message()).With("ok", false);
  auto provider = b.providers->Get(cfg->provider);
  if (!provider.ok()) {
    return http::Fail(502, "provider " + cfg->provider + " not registered: " + provider.error().Message())
        .With("ok", false);
  }
  // Runs name model classes and not models; here the "balanced" class is looked up in the settings
  // to get a concrete model id, which the answer reports.
  auto model = tavik::llm::Resolve(&*cfg, "balanced");
  if (!model.ok()) return http::Fail(412, model.error().Message()).With("ok", false);
  tavik::llm::ChatRequest req;
  tavik::llm::Message ask;
  ask.role = "user";
  ask.content = "Reply with the single word 'pong'.";
  req.messages = {std::move(ask)};
  req.model_id = *model;
  req.schema = kPongSchema;
  req.max_tokens = 8;
  // The request points into the local cfg, so cfg must stay alive and unmoved until Chat has
  // returned.
  req.config = &*cfg;
  // A steady clock isn't affected by changes to the system time, so the latency can't come out
  // negative.
  const auto start = std::chrono::steady_clock::now();
  auto resp = (*provider)->Chat(ctx, req);
  const int64_t latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The latency is reported for failures too, which helps to tell a quick refusal from a timeout.
  if (!resp.ok()) {
    return http::Fail(502, resp.error().Message()).With("ok", false).With("latency_ms", latency);
  }
  (void)s.db->ProviderConfig()
      .Update()
      .Where(pc::Tenant.HasWith({data::tenant::ID(who->tenant)}))
      .SetLastTestAt(Time::Now())
      .SetLastTestOk(true)
      .SetLastTestError("")
      .Save(ctx);
  // Reached whenever Chat succeeds; the reply text isn't compared with the prompt. Recording the
  // result in the row is best effort, and a failed write there doesn't change this answer.
  return SendJSON(c, 200, OJson{{"ok", true}, {"latency_ms", latency}, {"model", *model}});
}

// Records the request as one audit entry per administrator of the tenant. The caller is left out,
// so an administrator who asks isn't listed as a recipient.
Error NotifyAdmins(http::Ctx& c, const Services& s) {
  auto who = CallerOf(c);
  if (!who) return NotAuthenticated();
  namespace us = data::user;
  const Context& ctx = c.RequestContext();
  // Either role is enough to be picked, and as it is one query with an Or, a user who holds both
  // still gets a single entry.
  auto admins = s.db->User()
                    .Query()
                    .Where({us::Tenant.HasWith({data::tenant::ID(who->tenant)}), us::ID.NEQ(who->user->ID),
                            us::Or({us::RoleType.EQ("admin"), us::OrgRole.EQ("org_admin")})})
                    .All(ctx);
  if (!admins.ok()) return http::ServerFail("failed to list administrators", admins.error());
  int notified = 0;
  for (const auto& a : *admins) {
    const std::string payload =
        DumpJson(nlohmann::ordered_json{{"requested_by", who->user->Email}, {"recipient", a->Email}});
    auto row = s.db->AuditLog()
                   .Create()
                   .SetAction("ai_provider_request")
                   .SetResourceType("Tenant")
                   .SetResourceID(who->tenant)
                   .SetActorID(who->user->ID)
                   .SetTenantID(who->tenant)
                   .SetLedgerTxID(0)
                   .SetPayload(payload)
                   .Save(ctx);
    // Counts the entries that were saved. With three administrators and one failed save the answer
    // is 2, still with status 200; with no other administrator it is 0.
    if (row.ok()) ++notified;
  }
  return SendJSON(c, 200, OJson{{"notified", notified}});
}

// ---- the skill catalog

OJson SkillRow(const data::Skill& sk, bool overlay) {
  OJson row = {{"id", sk.ID.String()}, {"name", sk.Name}, {"version", sk.Version}, {"source", sk.Source}};
  const auto& fm = sk.Frontmatter;
  // Frontmatter is free-form JSON, so each level is checked before it is read. A missing, mistyped
  // or empty value leaves its key out of the row and doesn't fail the list.
  if (fm.is_object()) {
    if (auto h = fm.find("harness"); h != fm.end() && h->is_object()) {
      if (auto m = h->find("model_class"); m != h->end() && m->is_string() && !m->get<std::string>().empty())
        row["model_class"] = *m;
    }
    if (auto d = fm.find("description"); d != fm.end() && d->is_string() && !d->get<std::string>().empty())
      row["description"] = *d;
  }
  row["has_overlay"] = overlay;
  if (!sk.UpdatedAt.IsZero()) row["updated_at"] = Seconds(sk.UpdatedAt);
  return row;
}

OJson SkillDetail(const data::Skill& sk, bool overlay) {
  OJson d = SkillRow(sk, overlay);
  d["body_markdown"] = sk.BodyMarkdown;
  d["frontmatter_yaml"] = aiskills::RenderFrontmatterYAML(sk.Frontmatter);
  return d;
}

// The tenant's own version of a skill. The name must match exactly, whereas policies are looked up
// without regard to case.
Result<std::shared_ptr<data::Skill>> TenantSkill(const Context& ctx, const data::Client& db, const Uuid& tenant,
                                                 const std::string& name) {
  return db.Skill().Query().Where({sk::Name.EQ(name), sk::Tenant.HasWith({data::tenant::ID(tenant)})}).Only(ctx);
}

// A skill without a tenant is a system skill, visible to every tenant.
Result<std::shared_ptr<data::Skill>> SystemSkill(const Context& ctx, const data::Client& db, const std::string& name) {
  return db.Skill().Query().Where({sk::Name.EQ(name), sk::Not(sk::Tenant.Has())}).Only(ctx);
}

// Merges system and tenant skills so that each name shows up as the version the tenant sees. With
// system skills a and b and tenant skills b and c, the answer is a (no overlay), the tenant's b
// and the tenant's c (both overlay).
Error ListSkills(http::Ctx& c, const Services& s) {
  auto who = CallerOf(c);
  if (!who) return NotAuthenticated();
  const Context& ctx = c.RequestContext();
  auto system = s.db->Skill().Query().Where(sk::Not(sk::Tenant.Has())).All(ctx);
  if (!system.ok()) return http::ServerFail("failed to list skills", system.error());
  auto own = s.db->Skill().Query().Where(sk::Tenant.HasWith({data::tenant::ID(who->tenant)})).All(ctx);
  if (!own.ok()) return http::ServerFail("failed to list skills", own.error());
  OJson out = OJson::array();
  // Remembers the names covered by the first loop, so that the second adds only skills the tenant
  // wrote from scratch and doesn't repeat the overlays.
  std::set<std::string> system_names;
  for (const auto& sys : *system) {
    system_names.insert(sys->Name);
    auto mine = std::find_if(own->begin(), own->end(), [&](const auto& o) { return o->Name == sys->Name; });
    out.push_back(mine != own->end() ? SkillRow(**mine, true) : SkillRow(*sys, false));
  }
  for (const auto& o : *own)
    if (!system_names.count(o->Name)) out.push_back(SkillRow(*o, true));
  return SendJSON(c, 200, out);
}

// The tenant's version wins over the system one, as in ListSkills.
Error GetSkill(http::Ctx& c, const Services& s) {
  auto who = CallerOf(c);
  if (!who) return NotAuthenticated();
  const std::string name(c.Param("name"));
  const Context& ctx = c.RequestContext();
  auto mine = TenantSkill(ctx, *s.db, who->tenant, name);
  if (mine.ok()) return SendJSON(c, 200, SkillDetail(**mine, true));
  // Falls through to the system skill only when the tenant has none. After a failed read, showing
  // the system version would hide the tenant's overlay from the user.
  if (!data::IsNotFound(mine.error())) return http::ServerFail("failed to read skill", mine.error());
  auto sys = SystemSkill(ctx, *s.db, name);
  if (sys.ok()) return SendJSON(c, 200, SkillDetail(**sys, false));
  if (!data::IsNotFound(sys.error())) return http::ServerFail("failed to read skill", sys.error());
  return http::Fail(404, "skill not found");
}

// Two ways to send a skill: whole_markdown brings its own frontmatter, body_markdown changes just
// the text under the existing one. A non-empty whole_markdown takes precedence.
struct SkillBody {
  std::string body_markdown, whole_markdown;
};
NQ_BODY(SkillBody, NQ_FIELD(body_markdown) NQ_FIELD(whole_markdown))

Error PutSkill(http::Ctx& c, const Services& s) {
  auto who = CallerOf(c);
  if (!who) return NotAuthenticated();
  const std::string name(c.Param("name"));
  SkillBody body;
  if (strings::Trim(c.Body()).empty()) return http::Fail(400, "invalid body");
  if (Error e = reqbody::Parse(c, body)) return http::Fail(400, "invalid body");
  if (strings::Trim(body.body_markdown).empty() && strings::Trim(body.whole_markdown).empty()) {
    return http::Fail(400, "body_markdown or whole_markdown is required");
  }
  const Context& ctx = c.RequestContext();
  auto mine = TenantSkill(ctx, *s.db, who->tenant, name);
  if (!mine.ok() && !data::IsNotFound(mine.error())) return http::ServerFail("failed to read skill", mine.error());
  std::string text = body.whole_markdown;
  if (text.empty()) {
    // The frontmatter comes from the tenant's version if there is one, so earlier edits to it
    // survive a change of the body; otherwise it comes from the system skill.
    std::shared_ptr<data::Skill> current = mine.ok() ? *mine : nullptr;
    if (!current) {
      auto sys = SystemSkill(ctx, *s.db, name);
      if (!sys.ok()) {
        if (data::IsNotFound(sys.error())) {
          // With neither version there is no frontmatter to reuse, so a new skill has to arrive as
          // whole_markdown.
          return http::Fail(400, "no system or tenant skill named " + name +
                                     " \xE2\x80\x94 supply whole_markdown to author a fresh skill");
        }
        return http::ServerFail("failed to read skill", sys.error());
      }
      current = *sys;
    }
    // Rebuilds the document as frontmatter between two "---" lines, a blank line and the new body.
    // The rendered YAML has to end in a newline, or the closing marker would not start its own
    // line.
    text = "---\n" + aiskills::RenderFrontmatterYAML(current->Frontmatter) + "---\n\n" + body.body_markdown;
  }
  auto parsed = tavik::skill::Parse(text);
  if (!parsed.ok()) return http::Fail(400, "skill parse failed: " + parsed.error().Message());
  // The URL decides which row is read and written. Accepting another name in the frontmatter would
  // store a skill under one name whose text claims a different one.
  if (parsed->name != name) {
    return http::Fail(400, "frontmatter name does not match URL: body says " + parsed->name + ", URL says " + name);
  }
  const nlohmann::json fm = aiskills::TenantFrontmatter(*parsed);
  Result<std::shared_ptr<data::Skill>> saved = Error();
  if (mine.ok()) {
    // Name, source and tenant stay as they were when the row was created; only the content and the
    // last editor change.
    saved = s.db->Skill()
                .UpdateOne(*mine)
                .SetVersion(parsed->version)
                .SetBodyMarkdown(parsed->body)
                .SetFrontmatter(fm)
                .SetUpdatedByID(who->user->ID)
                .Save(ctx);
  } else {
    saved = s.db->Skill()
                .Create()
                .SetName(name)
                .SetVersion(parsed->version)
                .SetBodyMarkdown(parsed->body)
                .SetFrontmatter(fm)
                .SetSource("tenant")
                .SetTenantID(who->tenant)
                .SetUpdatedByID(who->user->ID)
                .Save(ctx);
  }
  if (!saved.ok()) return http::ServerFail("failed to save skill", saved.error());
  return SendJSON(c, 200, SkillDetail(**saved, true));
}

Error DeleteSkill(http::Ctx& c, const Services& s) {
  auto who = CallerOf(c);
  if (!who) return NotAuthenticated();
  const std::string name(c.Param("name"));
  // Filters on the tenant, so a system skill of the same name is left alone and becomes the
  // version GetSkill returns once the overlay is gone.
  auto n = s.db->Skill()
               .Delete()
               .Where({sk::Name.EQ(name), sk::Tenant.HasWith({data::tenant::ID(who->tenant)})})
               .Exec(c.RequestContext());
  if (!n.ok()) return http::ServerFail("failed to delete skill", n.error());
  if (*n == 0) return http::Fail(404, "no tenant overlay to delete");
  return c.SendStatus(204);
}

// The tenant's policy for a skill. Case is ignored, so "My-Skill" and "my-skill" share one policy.
Result<std::shared_ptr<data::SkillPolicy>> PolicyOf(const Context& ctx, const data::Client& db, const Uuid& tenant,
                                                    const std::string& name) {
  return db.SkillPolicy()
      .Query()
      .Where({sp::SkillName.EqualFold(name), sp::Tenant.HasWith({data::tenant::ID(tenant)})})
      .First(ctx);
}

Error GetPolicy(http::Ctx& c, const Services& s) {
  auto who = CallerOf(c);
  if (!who) return NotAuthenticated();
  const std::string name(c.Param("name"));
  auto p = PolicyOf(c.RequestContext(), *s.db, who->tenant, name);
  if (p.ok()) return SendJSON(c, 200, OJson{{"skill_name", (*p)->SkillName}, {"auto_approve_writes", (*p)->AutoApproveWrites}});
  if (!data::IsNotFound(p.error())) return http::ServerFail("failed to read skill policy", p.error());
  // No stored policy means that writes are not approved automatically. The answer then repeats the
  // name from the URL, while a stored policy answers with its own spelling.
  return SendJSON(c, 200, OJson{{"skill_name", name}, {"auto_approve_writes", false}});
}

struct PolicyBody {
  // A body that parses without this field turns automatic approval off.
  bool auto_approve_writes = false;
};
NQ_BODY(PolicyBody, NQ_FIELD(auto_approve_writes))

Error PutPolicy(http::Ctx& c, const Services& s) {
  auto who = CallerOf(c);
  if (!who) return NotAuthenticated();
  const std::string name(c.Param("name"));
  PolicyBody body;
  if (strings::Trim(c.Body()).empty()) return http::Fail(400, "invalid body");
  if (Error e = reqbody::Parse(c, body)) return http::Fail(400, "invalid body");
  const Context& ctx = c.RequestContext();
  // A policy may be set for a system skill or one of the tenant's own. The name is compared
  // without case, in line with PolicyOf, and the tenant filter keeps other tenants' skills from
  // being revealed through this answer.
  auto exists = s.db->Skill()
                    .Query()
                    .Where({sk::Name.EqualFold(name),
                            sk::Or({sk::Not(sk::Tenant.Has()), sk::Tenant.HasWith({data::tenant::ID(who->tenant)})})})
                    .Exist(ctx);
  if (!exists.ok()) return http::ServerFail("failed to read skill", exists.error());
  if (!*exists) return http::Fail(404, "no such skill");
  // Looked up first so that a second request updates the same policy, even when its spelling
  // differs in case, and doesn't add another one.
  auto current = PolicyOf(ctx, *s.db, who->tenant, name);
  if (!current.ok() && !data::IsNotFound(current.error()))
    return http::ServerFail("failed to read skill policy", current.error());
  Result<std::shared_ptr<data::SkillPolicy>> saved = Error();
  if (current.ok()) {
    saved = s.db->SkillPolicy()
                .UpdateOne(*current)
                .SetAutoApproveWrites(body.auto_approve_writes)
                .SetUpdatedByID(who->user->ID)
                .Save(ctx);
  } else {
    // Stores the name as it was written in the URL; later updates leave that spelling alone.
    saved = s.db->SkillPolicy()
                .Create()
                .SetSkillName(name)
                .SetAutoApproveWrites(body.auto_approve_writes)
                .SetTenantID(who->tenant)
                .SetUpdatedByID(who->user->ID)
                .Save(ctx);
  }
  if (!saved.ok()) return http::ServerFail("failed to save skill policy", saved.error());
  (void)s.db->AuditLog()
      .Create()
      .SetAction("update")
      .SetResourceType("SkillPolicy")
      .SetResourceID((*saved)->ID)
      .SetActorID(who->user->ID)
      .SetTenantID(who->tenant)
      .SetLedgerTxID(0)
      .SetPayload(std::string("auto_approve_writes=") + (body.auto_approve_writes ? "true" : "false") +
                  " for skill " + name)
      .Save(ctx);
  // The policy is already saved at this point. The audit entry above is written after it, because
  // it needs the policy's id, and a failure to write it doesn't undo or fail the change.
  return SendJSON(c, 200,
                  OJson{{"skill_name", (*saved)->SkillName}, {"auto_approve_writes", (*saved)->AutoApproveWrites}});
}

}  // namespace

// The handlers check that there is a caller but not the caller's role, so the router passed in
// must already restrict its routes to administrators.
void RegisterTenantRoutes(http::Router& tenant, const Services& s) {
  // Without the database or the skill bundle none of these routes exists, as the handlers
  // dereference both.
  if (!s.db || !s.skills) return;
  tenant.Get("/provider-config", http::Bind(GetProviderConfig, s));
  tenant.Put("/provider-config", http::Bind(PutProviderConfig, s));
  tenant.Delete("/provider-config", http::Bind(DeleteProviderConfig, s));
  tenant.Post("/provider-config/test", http::Bind(TestProviderConfig, s));
  tenant.Post("/ai-provider/notify-admins", http::Bind(NotifyAdmins, s));
  tenant.Get("/skills", http::Bind(ListSkills, s));
  tenant.Get("/skills/:name", http::Bind(GetSkill, s));
  tenant.Put("/skills/:name", http::Bind(PutSkill, s));
  tenant.Delete("/skills/:name", http::Bind(DeleteSkill, s));
  tenant.Get("/skills/:name/policy", http::Bind(GetPolicy, s));
  tenant.Put("/skills/:name/policy", http::Bind(PutPolicy, s));
}

}  // namespace nq::ai
