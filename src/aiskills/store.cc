/*
 * Translates between the run engine's records, which carry ids and JSON as text, and typed
 * database rows. Writers parse the ids first and refuse bad ones before any query, then set
 * optional columns only when the record has a usable value; readers turn rows back into records,
 * with empty text for what is absent. Catalog reads try the tenant's row and then the system row,
 * while the upserts touch system rows only. The adapter keeps no state besides a reference to the
 * database client, which must outlive it.
 */
#include "aiskills/store.h"

#include "data/errors.h"
#include "data/gen/run.h"
#include "data/gen/run_step.h"
#include "data/gen/skill.h"
#include "data/gen/tenant.h"
#include "data/gen/tool_call.h"
#include "data/gen/verifier_rubric.h"

#include <fmt/format.h>

namespace nq::aiskills {
namespace rt = tavik::runtime;
namespace {

// The text as a JSON string literal, so quotes and control characters in a bad id show up escaped
// in the error message.
std::string Quoted(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// `what` names the id in the message ("run id", "tenant id"). The kind is set on the wrapped
// error, so a malformed id reaches the caller as invalid input.
Result<Uuid> ParseID(std::string_view what, const std::string& text) {
  auto id = Uuid::Parse(text);
  if (!id.ok())
    return WithKind(ErrorKind::kInvalidInput,
                    Wrap(id.error(), fmt::format("tavikadapter: invalid {} {}: ", what, Quoted(text))));
  return *id;
}

// Writes the fresh id back into the record, which is why the create methods work on a copy of
// their const argument.
std::string IdText(std::string& id) {
  if (id.empty()) id = Uuid::New().String();
  return id;
}

std::string FkText(const std::optional<Uuid>& id) { return id ? id->String() : std::string(); }

rt::Run FromRun(const data::Run& row) {
  rt::Run r;
  r.id = row.ID.String();
  r.tenant_id = FkText(row.FkRunTenant());
  r.user_id = FkText(row.FkRunInitiatedBy());
  r.skill_name = row.SkillName;
  r.skill_version = row.SkillVersion;
  r.status = row.RunStatus;
  r.provider = row.Provider;
  r.input = JsonText(row.Input);
  // Unlike the input, an output of {} or [] is kept as text: it is a valid answer of a skill, and
  // only null means there is none.
  r.output = row.Output.is_null() ? std::string() : row.Output.dump();
  r.error = row.RunError;
  r.created_at = row.CreatedAt;
  r.started_at = row.StartedAt;
  r.finished_at = row.FinishedAt;
  r.latency_ms = row.LatencyMs;
  r.prompt_tokens = row.PromptTokens;
  r.output_tokens = row.OutputTokens;
  r.total_tokens = row.TotalTokens;
  r.usage_estimated = row.UsageEstimated;
  return r;
}

// The tenant id comes from the caller, not from the row: LookupSkill passes empty text for a
// system row, so a record tells which of the two was found.
rt::SkillRecord FromSkill(const data::Skill& row, const std::string& tenant_id) {
  rt::SkillRecord r;
  r.id = row.ID.String();
  r.tenant_id = tenant_id;
  r.name = row.Name;
  r.version = row.Version;
  r.body_markdown = row.BodyMarkdown;
  r.frontmatter = JsonText(row.Frontmatter);
  r.embedded_hash = row.EmbeddedHash;
  r.source = row.Source;
  r.updated_at = row.UpdatedAt;
  return r;
}

rt::VerifierRubricRecord FromRubric(const data::VerifierRubric& row, const std::string& tenant_id) {
  rt::VerifierRubricRecord r;
  r.id = row.ID.String();
  r.tenant_id = tenant_id;
  r.name = row.Name;
  r.body_markdown = row.BodyMarkdown;
  r.model_class = row.ModelClass;
  r.embedded_hash = row.EmbeddedHash;
  r.source = row.Source;
  r.updated_at = row.UpdatedAt;
  return r;
}

// The tenant's own row of `name`, else the system row: `query(tenant)` reads
// one (nothing: the system row).
template <class Rec, class Q>
Result<Rec> Lookup(const std::string& tenant_id, std::string_view kind, const Q& query) {
  // A tenant id that is empty or no UUID is not an error here; the search goes straight to the
  // system row.
  if (auto tid = Uuid::Parse(tenant_id); tid.ok()) {
    auto own = query(std::optional<Uuid>(*tid));
    if (own.ok()) return own;
    // Only "not found" falls through to the system row. Any other failure is returned, since
    // answering with the system row would hide that the tenant may have its own.
    if (!data::IsNotFound(own.error()))
      return Wrap(own.error(), fmt::format("tavikadapter: lookup tenant {}: ", kind));
  }
  auto sys = query(std::optional<Uuid>());
  if (sys.ok()) return sys;
  // Neither row exists: the engine gets its own not-found error instead of the data layer's.
  if (data::IsNotFound(sys.error())) return rt::ErrNotFound();
  return Wrap(sys.error(), fmt::format("tavikadapter: lookup system {}: ", kind));
}

}  // namespace

Result<int64_t> MarkRunsInterrupted(const Context& ctx, const data::Client& db) {
  // One update across all tenants. The status filter is what protects runs in any other state from
  // being overwritten.
  auto n = db.Run()
               .Update()
               .Where(data::run::RunStatus.In({std::string(rt::kQueued), std::string(rt::kRunning)}))
               .SetRunStatus(kRunInterrupted)
               .SetFinishedAt(Time::Now())
               .SetRunError(kRunInterruptedError)
               .Save(ctx);
  if (!n.ok()) return Wrap(n.error(), "marking interrupted skill runs: ");
  return n;
}

// Bad text is never an error: empty, unparsable or wrongly shaped input gives nothing, and callers
// then leave the column unset or use a default.
std::optional<nlohmann::json> JsonColumn(std::string_view text, std::string_view shape) {
  if (text.empty()) return std::nullopt;
  // With exceptions turned off, a syntax error comes back as a discarded value.
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  // Any shape name other than "object" and "any" ends up in the array check below.
  if (shape == "object") return v.is_object() ? std::optional(std::move(v)) : std::nullopt;
  if (shape == "any") return v;
  if (!v.is_array()) return std::nullopt;
  // An empty array passes, [{"a":1}] passes, and [{"a":1}, 2] is refused as a whole.
  for (const auto& e : v)
    if (!e.is_object()) return std::nullopt;
  return v;
}

std::string JsonText(const nlohmann::json& v) {
  // Scalars are not treated as empty: 0 gives "0", false gives "false" and an empty string gives a
  // pair of quotes.
  if (v.is_null() || ((v.is_object() || v.is_array()) && v.empty())) return {};
  return v.dump();
}

Error Adapter::CreateRun(const Context& ctx, const rt::Run& in) {
  rt::Run r = in;
  auto id = ParseID("run id", IdText(r.id));
  if (!id.ok()) return id.error();
  auto tenant = ParseID("tenant id", r.tenant_id);
  if (!tenant.ok()) return Wrap(tenant.error(), "on run: ");
  auto c = db_.Run()
               .Create()
               .SetID(*id)
               .SetTenantID(*tenant)
               .SetSkillName(r.skill_name)
               .SetSkillVersion(r.skill_version)
               .SetRunStatus(r.status)
               .SetProvider(r.provider);
  // The initiator is optional: a user id that does not parse leaves the link unset and the run is
  // still created.
  if (auto user = Uuid::Parse(r.user_id); user.ok()) c.SetInitiatedByID(*user);
  // Input that is not a JSON object is left out without failing the call.
  if (auto input = JsonColumn(r.input, "object")) c.SetInput(*input);
  if (auto saved = c.Save(ctx); !saved.ok()) return Wrap(saved.error(), "tavikadapter: create run: ");
  return Error();
}

Error Adapter::UpdateRun(const Context& ctx, const rt::Run& r) {
  auto id = ParseID("run id", r.id);
  if (!id.ok()) return id.error();
  // Status, provider, version and token counts are written on every update, so the caller must
  // pass the full record: a zero count overwrites a stored one.
  auto u = db_.Run()
               .UpdateOneID(*id)
               .SetRunStatus(r.status)
               .SetProvider(r.provider)
               .SetSkillVersion(r.skill_version)
               .SetPromptTokens(r.prompt_tokens)
               .SetOutputTokens(r.output_tokens)
               .SetTotalTokens(r.total_tokens)
               .SetUsageEstimated(r.usage_estimated);
  // From here on a field is written only when it holds something. An empty error text or a missing
  // finish time therefore leaves the stored value alone and cannot clear it.
  if (r.started_at) u.SetStartedAt(*r.started_at);
  if (r.finished_at) u.SetFinishedAt(*r.finished_at);
  if (r.latency_ms > 0) u.SetLatencyMs(r.latency_ms);
  if (!r.error.empty()) u.SetRunError(r.error);
  // Whatever valid JSON the skill answered is kept, not only an object.
  if (auto out = JsonColumn(r.output, "any")) u.SetOutput(*out);
  if (auto saved = u.Save(ctx); !saved.ok()) return Wrap(saved.error(), "tavikadapter: update run: ");
  return Error();
}

Result<rt::Run> Adapter::GetRun(const Context& ctx, const std::string& run_id) {
  // The full read fills this in either way; callers of this overload have no use for it.
  data::Json unused;
  return GetRun(ctx, run_id, unused);
}

Result<rt::Run> Adapter::GetRun(const Context& ctx, const std::string& run_id, data::Json& pending_writes) {
  auto id = ParseID("run id", run_id);
  if (!id.ok()) return id.error();
  auto row = db_.Run().Query().Where(data::run::ID(*id)).Only(ctx);
  if (!row.ok()) {
    if (data::IsNotFound(row.error())) return rt::ErrNotFound();
    return Wrap(row.error(), "tavikadapter: get run: ");
  }
  // Assigned only when the row was found, so on failure the caller's value is untouched. Moving it
  // out of the row is fine because FromRun does not read this field.
  pending_writes = std::move((*row)->PendingWrites);
  return FromRun(**row);
}

Error Adapter::CreateRunStep(const Context& ctx, const rt::RunStep& in) {
  rt::RunStep s = in;
  auto id = ParseID("step id", IdText(s.id));
  if (!id.ok()) return id.error();
  auto run = ParseID("run id", s.run_id);
  if (!run.ok()) return run.error();
  auto c = db_.RunStep()
               .Create()
               .SetID(*id)
               .SetRunID(*run)
               .SetIdx(s.idx)
               .SetProvider(s.provider)
               .SetResolvedModel(s.resolved_model)
               .SetPromptTokens(s.prompt_tokens)
               .SetOutputTokens(s.output_tokens)
               .SetRetryIndex(s.retry_index);
  // A latency of zero or less counts as not measured and leaves the column at its default.
  if (s.latency_ms > 0) c.SetLatencyMs(s.latency_ms);
  // Kept only when it is an array made up of objects; otherwise the step is saved without verifier
  // results.
  if (auto v = JsonColumn(s.verifier_results, "objects")) c.SetVerifierResults(*v);
  if (!s.error.empty()) c.SetStepError(s.error);
  if (auto saved = c.Save(ctx); !saved.ok()) return Wrap(saved.error(), "tavikadapter: create run step: ");
  return Error();
}

Result<std::vector<rt::RunStep>> Adapter::ListRunSteps(const Context& ctx, const std::string& run_id) {
  auto id = ParseID("run id", run_id);
  if (!id.ok()) return id.error();
  // Steps are found through their link to the run. An unknown run id is not told apart from a run
  // without steps: both give an empty list.
  auto rows = db_.RunStep()
                  .Query()
                  .Where(data::runstep::Run.HasWith({data::run::ID(*id)}))
                  .Order(data::runstep::Idx.Asc())
                  .All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "tavikadapter: list run steps: ");
  std::vector<rt::RunStep> out;
  for (const auto& row : *rows) {
    rt::RunStep s;
    s.id = row->ID.String();
    // The caller's own spelling of the id is echoed, not text read back from the row.
    s.run_id = run_id;
    s.idx = static_cast<int>(row->Idx);
    s.provider = row->Provider;
    s.resolved_model = row->ResolvedModel;
    s.prompt_tokens = row->PromptTokens;
    s.output_tokens = row->OutputTokens;
    s.latency_ms = row->LatencyMs;
    s.verifier_results = JsonText(row->VerifierResults);
    s.retry_index = static_cast<int>(row->RetryIndex);
    s.error = row->StepError;
    s.created_at = row->CreatedAt;
    out.push_back(std::move(s));
  }
  return out;
}

Error Adapter::CreateToolCall(const Context& ctx, const rt::ToolCallRecord& in) {
  rt::ToolCallRecord t = in;
  auto id = ParseID("tool call id", IdText(t.id));
  if (!id.ok()) return id.error();
  auto run = ParseID("run id", t.run_id);
  if (!run.ok()) return run.error();
  auto c = db_.ToolCall().Create().SetID(*id).SetRunID(*run).SetStepIdx(t.step_idx).SetToolName(t.tool_name);
  if (auto v = JsonColumn(t.input, "object")) c.SetInput(*v);
  // Tool output must be an object to be kept, unlike a run's output, which may be any JSON value.
  if (auto v = JsonColumn(t.output, "object")) c.SetOutput(*v);
  if (!t.error.empty()) c.SetCallError(t.error);
  if (t.http_status) c.SetHTTPStatus(*t.http_status);
  if (t.latency_ms > 0) c.SetLatencyMs(t.latency_ms);
  if (auto saved = c.Save(ctx); !saved.ok()) return Wrap(saved.error(), "tavikadapter: create tool call: ");
  return Error();
}

Result<std::vector<rt::ToolCallRecord>> Adapter::ListToolCalls(const Context& ctx, const std::string& run_id) {
  auto id = ParseID("run id", run_id);
  if (!id.ok()) return id.error();
  // A step can make several calls, so calls sharing a step index are ordered by creation time.
  auto rows = db_.ToolCall()
                  .Query()
                  .Where(data::toolcall::Run.HasWith({data::run::ID(*id)}))
                  .Order(data::toolcall::StepIdx.Asc())
                  .Order(data::toolcall::CreatedAt.Asc())
                  .All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "tavikadapter: list tool calls: ");
  std::vector<rt::ToolCallRecord> out;
  for (const auto& row : *rows) {
    rt::ToolCallRecord t;
    t.id = row->ID.String();
    t.run_id = run_id;
    t.step_idx = static_cast<int>(row->StepIdx);
    t.tool_name = row->ToolName;
    t.input = JsonText(row->Input);
    t.output = JsonText(row->Output);
    t.error = row->CallError;
    // Zero in the column stands for "no HTTP status", so the optional stays empty instead of
    // holding 0.
    if (row->HTTPStatus != 0) t.http_status = static_cast<int>(row->HTTPStatus);
    t.latency_ms = row->LatencyMs;
    t.created_at = row->CreatedAt;
    out.push_back(std::move(t));
  }
  return out;
}

Result<rt::SkillRecord> Adapter::LookupSkill(const Context& ctx, const std::string& tenant_id,
                                             const std::string& name) {
  namespace sk = data::skill;
  // Lookup runs this up to twice, first with the tenant and then without. Without a tenant the
  // query demands that the row has none, so another tenant's skill of the same name cannot match.
  return Lookup<rt::SkillRecord>(tenant_id, "skill", [&](const std::optional<Uuid>& tenant) -> Result<rt::SkillRecord> {
    auto q = db_.Skill().Query().Where(sk::Name.EQ(name));
    if (tenant) q.Where(sk::Tenant.HasWith({data::tenant::ID(*tenant)}));
    else q.Where(sk::Not(sk::Tenant.Has()));
    auto row = q.Only(ctx);
    if (!row.ok()) return row.error();
    return FromSkill(**row, tenant ? tenant_id : std::string());
  });
}

Result<std::map<std::string, std::string>> Adapter::SkillFrontmatters(const Context& ctx, const std::string& tenant_id,
                                                                      const std::vector<std::string>& names) {
  namespace sk = data::skill;
  std::map<std::string, std::string> out;
  // No names, no query: this answers with an empty map at once.
  if (names.empty()) return out;
  auto q = db_.Skill().Query().Where(sk::Name.In(names));
  const auto tenant = Uuid::Parse(tenant_id);
  if (tenant.ok()) {
    // Fetches both candidates for each name in one read; which of them wins is decided in the loop
    // below.
    q.Where(sk::Or({sk::Not(sk::Tenant.Has()), sk::Tenant.HasWith({data::tenant::ID(*tenant)})}));
  } else {
    q.Where(sk::Not(sk::Tenant.Has()));
  }
  auto rows = q.All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "tavikadapter: lookup skills: ");
  // For each name already in `out`, whether its entry came from the tenant's own row.
  std::map<std::string, bool> own;
  for (const auto& row : *rows) {
    const bool mine = row->FkSkillTenant().has_value();
    // The rows come in no fixed order, so both cases are handled. System row first: the tenant's
    // row finds own = false and mine = true, and replaces it. Tenant's row first: the system row
    // finds own = true and is skipped.
    if (out.count(row->Name) && (own[row->Name] || !mine)) continue;
    out[row->Name] = JsonText(row->Frontmatter);
    own[row->Name] = mine;
  }
  return out;
}

Result<rt::VerifierRubricRecord> Adapter::LookupVerifierRubric(const Context& ctx, const std::string& tenant_id,
                                                               const std::string& name) {
  namespace vr = data::verifierrubric;
  // The same two-step search as for skills, over the rubric table.
  return Lookup<rt::VerifierRubricRecord>(
      tenant_id, "rubric", [&](const std::optional<Uuid>& tenant) -> Result<rt::VerifierRubricRecord> {
        auto q = db_.VerifierRubric().Query().Where(vr::Name.EQ(name));
        if (tenant) q.Where(vr::Tenant.HasWith({data::tenant::ID(*tenant)}));
        else q.Where(vr::Not(vr::Tenant.Has()));
        auto row = q.Only(ctx);
        if (!row.ok()) return row.error();
        return FromRubric(**row, tenant ? tenant_id : std::string());
      });
}

Error Adapter::UpsertSystemSkill(const Context& ctx, const rt::SkillRecord& s) {
  namespace sk = data::skill;
  auto row = db_.Skill().Query().Where({sk::Name.EQ(s.name), sk::Not(sk::Tenant.Has())}).Only(ctx);
  // Past this check, a failed probe can only mean that the row does not exist, and the code below
  // relies on that.
  if (!row.ok() && !data::IsNotFound(row.error())) return Wrap(row.error(), "tavikadapter: probe system skill: ");
  // Frontmatter that is missing or not an object is stored as {}, so the column is set in both the
  // create and the update.
  const nlohmann::json fm = JsonColumn(s.frontmatter, "object").value_or(nlohmann::json::object());
  if (!row.ok()) {
    auto c = db_.Skill()
                 .Create()
                 .SetName(s.name)
                 .SetVersion(s.version)
                 .SetBodyMarkdown(s.body_markdown)
                 .SetFrontmatter(fm)
                 .SetEmbeddedHash(s.embedded_hash)
                 .SetSource("system")
                 .Save(ctx);
    if (!c.ok()) return Wrap(c.error(), "tavikadapter: create system skill: ");
    return Error();
  }
  // The hash alone decides: a changed body that comes with an unchanged hash is not written. At
  // start-up this makes repeated loading of the same skills cost one read each.
  if ((*row)->EmbeddedHash == s.embedded_hash) return Error();
  // Updates the row that was found, so it keeps its id.
  auto u = (*row)->Update()
               .SetVersion(s.version)
               .SetBodyMarkdown(s.body_markdown)
               .SetFrontmatter(fm)
               .SetEmbeddedHash(s.embedded_hash)
               .SetSource("system")
               .Save(ctx);
  if (!u.ok()) return Wrap(u.error(), "tavikadapter: upsert system skill: ");
  return Error();
}

// Follows the same steps as UpsertSystemSkill; a rubric has a model class where a skill has
// version and frontmatter.
Error Adapter::UpsertSystemVerifierRubric(const Context& ctx, const rt::VerifierRubricRecord& r) {
  namespace vr = data::verifierrubric;
  auto row = db_.VerifierRubric().Query().Where({vr::Name.EQ(r.name), vr::Not(vr::Tenant.Has())}).Only(ctx);
  if (!row.ok() && !data::IsNotFound(row.error())) return Wrap(row.error(), "tavikadapter: probe system rubric: ");
  if (!row.ok()) {
    auto c = db_.VerifierRubric()
                 .Create()
                 .SetName(r.name)
                 .SetBodyMarkdown(r.body_markdown)
                 .SetModelClass(r.model_class)
                 .SetEmbeddedHash(r.embedded_hash)
                 .SetSource("system")
                 .Save(ctx);
    if (!c.ok()) return Wrap(c.error(), "tavikadapter: create system rubric: ");
    return Error();
  }
  // An equal hash ends the call without a write.
  if ((*row)->EmbeddedHash == r.embedded_hash) return Error();
  auto u = (*row)->Update()
               .SetBodyMarkdown(r.body_markdown)
               .SetModelClass(r.model_class)
               .SetEmbeddedHash(r.embedded_hash)
               .SetSource("system")
               .Save(ctx);
  if (!u.ok()) return Wrap(u.error(), "tavikadapter: upsert system rubric: ");
  return Error();
}

}  // namespace nq::aiskills
