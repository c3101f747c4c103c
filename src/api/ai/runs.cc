// Skill runs: dispatch, the tenant's list and statistics, one run with its
// steps, tool calls and staged writes, its live events, cancel and confirm.
#include "accounts/org/roles.h"
#include "aiskills/ingest.h"
#include "aiskills/keyseal.h"
#include "aiskills/provenance.h"
#include "aiskills/writer.h"
#include "api/ai/ai_routes.h"
#include "api/ai/caller.h"
#include "api/caller/request.h"
#include "api/graph/write_permission.h"
#include "core/json.h"
#include "core/pagination.h"
#include "core/reqbody.h"
#include "core/strings.h"
#include "data/gen/role_assignment.h"
#include "data/gen/run.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/bind.h"
#include "http/errors.h"
#include "midware/request_locals.h"
#include "tavik/sse.h"

#include <nlohmann/json.hpp>

#include <atomic>

namespace nq::ai {

using api::SendJSON;
using OJson = nlohmann::ordered_json;
namespace rn = data::run;

// Builds the principal whose scopes DispatchSkill works with. A request carrying API key scopes
// becomes a service_account holding exactly those scopes, and the user's roles are not consulted.
// Any other request starts from graph:read and gains more from the role assignments, so a user who
// is admin but lacks the graph right ends with graph:read and admin, without graph:write.
aiskills::ToolPrincipal CallerPrincipal(const http::Ctx& c, const data::User& u, const Uuid& tenant) {
  if (const auto* scopes = c.Locals(accounts::kAPIKeyScopesLocal)) return {"service_account", *scopes};
  aiskills::ToolPrincipal p{"user", {"graph:read"}};
  // Either way is enough for graph:write: being a graph admin user, or holding the "w" permission
  // on "graph" for this tenant.
  if (accounts::IsGraphAdminUser(u) || accounts::HasPermission(u.Edges.RoleAssignments, "graph", "w", tenant))
    p.scopes.push_back("graph:write");
  if (accounts::IsAdmin(u.Edges.RoleAssignments)) p.scopes.push_back("admin");
  return p;
}

// Reserves one open event stream for the tenant, or returns false at the limit. Each true result
// must be matched by exactly one Give, or the tenant's count stays too high and later streams are
// refused.
bool StreamSlots::Take(const Uuid& tenant) {
  MutexLock lk(mu_);
  // operator[] inserts a zero for a tenant seen for the first time. The reference is used under
  // the lock only, so the test and the increment form one step and two requests can't both take
  // the last slot.
  int& n = open_[tenant];
  if (n >= kPerTenant) return false;
  ++n;
  return true;
}

// Returns a slot reserved by Take. A tenant without an entry is ignored, so the count can't fall
// below zero.
void StreamSlots::Give(const Uuid& tenant) {
  MutexLock lk(mu_);
  auto it = open_.find(tenant);
  if (it == open_.end()) return;
  // The entry goes away with its last stream, so the map holds just the tenants that have streams
  // open. With two open, one Give leaves 1 and the next erases the entry.
  if (--it->second <= 0) open_.erase(it);
}

namespace {


// The run of `id` in the caller's tenant, or the 404 answer; `pending_writes`
// gets its staged writes from the same read.
Result<tavik::runtime::Run> LookupRun(http::Ctx& c, const aiskills::RuntimeBundle& b, const std::string& id,
                                      const Uuid& tenant, data::Json& pending_writes) {
  // A failed read is answered with 404 whatever its cause, carrying the store's own message.
  auto run = b.persist->GetRun(c.RequestContext(), id, pending_writes);
  if (!run.ok()) return Error(http::Fail(404, run.error().Message()));
  // A run of another tenant gets the same status as a missing one, so the answer does not confirm
  // that the id exists elsewhere. Callers rely on this check for tenant isolation, since GetRun is
  // asked by id alone.
  if (run->tenant_id != tenant.String()) return Error(http::Fail(404, "run not found"));
  return run;
}

// For callers that need the run but not its staged writes, such as RunEvents and CancelRun.
Result<tavik::runtime::Run> LookupRun(http::Ctx& c, const aiskills::RuntimeBundle& b, const std::string& id,
                                      const Uuid& tenant) {
  data::Json unused;
  return LookupRun(c, b, id, tenant, unused);
}

// Turns stored text into a JSON value so that the client gets nested data and not a quoted string:
// {"a":1} goes out as an object. Empty text becomes null, and text that does not parse goes out
// unchanged as a JSON string, so no stored content makes the reply fail.
OJson Embedded(const std::string& raw) {
  if (raw.empty()) return nullptr;
  OJson v = ParseJsonLimited<OJson>(raw, false);
  return v.is_discarded() ? OJson(raw) : v;
}

// An unset time stays in the reply as null, so the key is present in every run object.
OJson Optional(const std::optional<Time>& t) { return t ? OJson(t->UTC().RFC3339()) : OJson(nullptr); }

// The run as GetRun returns it. The keys and the RFC 3339 times differ from the rows of ListRuns,
// which use snake_case and Seconds, so a change to one shape does not carry over to the other.
OJson RunJSON(const tavik::runtime::Run& r) {
  return {{"ID", r.id},
          {"TenantID", r.tenant_id},
          {"UserID", r.user_id},
          {"SkillName", r.skill_name},
          {"SkillVersion", r.skill_version},
          {"Status", r.status},
          {"Provider", r.provider},
          {"Input", Embedded(r.input)},
          {"Output", Embedded(r.output)},
          {"Error", r.error},
          {"CreatedAt", r.created_at.UTC().RFC3339()},
          {"StartedAt", Optional(r.started_at)},
          {"FinishedAt", Optional(r.finished_at)},
          {"LatencyMS", r.latency_ms},
          {"PromptTokens", r.prompt_tokens},
          {"OutputTokens", r.output_tokens},
          {"TotalTokens", r.total_tokens},
          {"UsageEstimated", r.usage_estimated}};
}

// One step of a run for GetRun. SystemPrompt goes out as an empty string whatever the step holds:
// clients find the key but not the prompt.
OJson StepJSON(const tavik::runtime::RunStep& s) {
  return {{"ID", s.id},
          {"RunID", s.run_id},
          {"Idx", s.idx},
          {"Provider", s.provider},
          {"ResolvedModel", s.resolved_model},
          {"PromptTokens", s.prompt_tokens},
          {"OutputTokens", s.output_tokens},
          {"LatencyMS", s.latency_ms},
          {"VerifierResults", Embedded(s.verifier_results)},
          {"RetryIndex", s.retry_index},
          {"Error", s.error},
          {"SystemPrompt", ""},
          {"CreatedAt", s.created_at.UTC().RFC3339()}};
}

// One tool call for GetRun. HTTPStatus is null when the record has no status, which keeps that
// case distinct from a real status code.
OJson ToolCallJSON(const tavik::runtime::ToolCallRecord& t) {
  return {{"ID", t.id},
          {"RunID", t.run_id},
          {"StepIdx", t.step_idx},
          {"ToolName", t.tool_name},
          {"Input", Embedded(t.input)},
          {"Output", Embedded(t.output)},
          {"Error", t.error},
          {"HTTPStatus", t.http_status ? OJson(*t.http_status) : OJson(nullptr)},
          {"LatencyMS", t.latency_ms},
          {"CreatedAt", t.created_at.UTC().RFC3339()}};
}

// ---- POST /skills/:name/run

Error DispatchRun(http::Ctx& c, const Services& s) {
  auto who = CallerOf(c);
  if (!who) return NotAuthenticated();
  const std::string name(c.Param("name"));
  if (name.empty()) return http::Fail(400, "missing skill name");
  const aiskills::RuntimeBundle& b = *s.skills;
  std::string input(c.Body());
  // A skill without parameters can be started with no body at all; it then gets an empty JSON
  // object as its input.
  if (input.empty()) input = "{}";
  const Context& ctx = c.RequestContext();
  // Resolved before anything is dispatched, so a tenant without usable provider settings gets 412
  // and no run is started. The cause travels in "detail" beside the general hint.
  auto cfg = aiskills::ResolveProviderConfig(ctx, *s.db, *b.sealer, b.nq_credential, who->tenant);
  if (!cfg.ok()) {
    return http::Fail(412, "configure your provider in Settings \xE2\x86\x92 AI Provider")
        .With("detail", cfg.error().Message());
  }
  const auto principal = CallerPrincipal(c, *who->user, who->tenant);
  // The run gets shared ownership of an immutable copy of the provider settings, so it does not
  // depend on this handler's stack. cfg is moved from here and must not be read afterwards.
  auto run = aiskills::DispatchSkill(ctx, b, who->tenant.String(), who->user->ID.String(), principal, name, input,
                                     std::make_shared<const tavik::llm::ProviderConfig>(std::move(*cfg)));
  if (!run.ok()) {
    // The typed failure is tested first because it names the tool that was refused; clients can
    // act on the "authz_denied" code without reading the message.
    if (const auto* a = run.error().As<tavik::tool::AuthzFailure>()) {
      return http::Fail(403, run.error().Message()).With("tool_name", a->tool_name).With("code", "authz_denied");
    }
    if (run.error().Is(tavik::runtime::ErrNotFound())) return http::Fail(404, run.error().Message());
    return http::ServerFail("failed to dispatch skill", run.error());
  }
  // Automatic approval applies to this one skill, and only with a scheduler present and the
  // tenant's flag set. If the tenant can't be read, the run simply waits for a manual
  // confirmation; the dispatch itself has already succeeded and is still answered with 202.
  if (name == "ingest-osint-blog" && s.scheduler) {
    auto tenant = s.db->Tenant().Get(ctx, who->tenant);
    if (tenant.ok() && (*tenant)->IngestAutoApprove) {
      aiskills::AutoApproveIngestRun(*s.scheduler, *s.db, *b.persist, *run, who->tenant, who->user->ID);
    }
  }
  // 202 because the answer carries only the run's id; the client follows the run through GET
  // /runs/:id or its event stream.
  return SendJSON(c, 202, OJson{{"run_id", *run}});
}

// ---- GET /runs

Error ListRuns(http::Ctx& c, const Services& s) {
  auto who = CallerOf(c);
  if (!who) return NotAuthenticated();
  const Context& ctx = c.RequestContext();
  // Shared by the count and the page query, so that "total" and the rows describe the same set.
  // "total" covers the whole tenant, not just the page.
  auto in_tenant = rn::Tenant.HasWith({data::tenant::ID(who->tenant)});
  auto total = s.db->Run().Query().Where(in_tenant).Count(ctx);
  if (!total.ok()) return http::ServerFail("failed to count runs", total.error());
  const pagination::Window w = pagination::Parse(c);
  // The id breaks ties between runs created at the same moment. Without it their order could
  // change from one query to the next, and a run could show up on two pages or on none.
  auto rows = s.db->Run()
                  .Query()
                  .Where(in_tenant)
                  .Order(rn::CreatedAt.Desc())
                  .Order(rn::ID.Desc())
                  .Limit(static_cast<int>(w.limit))
                  .Offset(static_cast<int>(w.offset))
                  .All(ctx);
  if (!rows.ok()) return http::ServerFail("failed to list runs", rows.error());
  OJson list = OJson::array();
  for (const auto& r : *rows) {
    OJson row = {{"id", r->ID.String()},
                 {"skill_name", r->SkillName},
                 {"skill_version", r->SkillVersion},
                 {"status", r->RunStatus},
                 {"provider", r->Provider},
                 {"created_at", Seconds(r->CreatedAt)},
                 {"latency_ms", r->LatencyMs},
                 {"prompt_tokens", r->PromptTokens},
                 {"output_tokens", r->OutputTokens},
                 {"total_tokens", r->TotalTokens},
                 {"usage_estimated", r->UsageEstimated}};
    // Unlike in RunJSON, unset times and an empty error are left out of the row and not sent as
    // null.
    if (r->StartedAt) row["started_at"] = Seconds(*r->StartedAt);
    if (r->FinishedAt) row["finished_at"] = Seconds(*r->FinishedAt);
    if (!r->RunError.empty()) row["error"] = r->RunError;
    list.push_back(std::move(row));
  }
  return SendJSON(c, 200, OJson{{"rows", std::move(list)}, {"total", *total}, {"limit", w.limit}, {"offset", w.offset}});
}

// ---- GET /runs/stats

int64_t Number(const data::Row& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) return 0;
  if (const auto* i = std::get_if<int64_t>(&it->second)) return *i;
  if (const auto* d = std::get_if<double>(&it->second)) return static_cast<int64_t>(*d);
  if (const auto* t = std::get_if<std::string>(&it->second)) return std::strtoll(t->c_str(), nullptr, 10);
  return 0;
}

// Totals for the tenant's runs created at or after `since`. The aliases given in the query
// ("runs", "p", "o", "t") are the keys Number looks up below, so both sides have to change
// together.
Result<OJson> WindowStats(const Context& ctx, const data::Client& db, const Uuid& tenant, const Time& since) {
  auto rows = db.Run()
                  .Query()
                  .Where({rn::Tenant.HasWith({data::tenant::ID(tenant)}), rn::CreatedAt.GTE(since)})
                  .Aggregate({data::As(data::Count(), "runs"), data::As(data::Sum(rn::FieldPromptTokens), "p"),
                              data::As(data::Sum(rn::FieldOutputTokens), "o"),
                              data::As(data::Sum(rn::FieldTotalTokens), "t")})
                  .ScanRows(ctx);
  if (!rows.ok()) return rows.error();
  // Stands in for an empty result, so that every total reads as 0. It has to outlive `row`, which
  // is a reference bound to it or to the first row.
  data::Row none;
  const data::Row& row = rows->empty() ? none : rows->front();
  return OJson{{"runs", Number(row, "runs")},
               {"prompt_tokens", Number(row, "p")},
               {"output_tokens", Number(row, "o")},
               {"total_tokens", Number(row, "t")}};
}

// One entry per provider that has runs since `since`; providers without runs don't appear. The
// query sets no order, so the entries come in whatever order the database gives.
Result<OJson> ProviderRollup(const Context& ctx, const data::Client& db, const Uuid& tenant, const Time& since) {
  auto rows = db.Run()
                  .Query()
                  .Where({rn::Tenant.HasWith({data::tenant::ID(tenant)}), rn::CreatedAt.GTE(since)})
                  .GroupBy({rn::FieldProvider})
                  .Aggregate({data::As(data::Count(), "runs"), data::As(data::Sum(rn::FieldTotalTokens), "t")})
                  .ScanRows(ctx);
  if (!rows.ok()) return rows.error();
  OJson out = OJson::array();
  for (const auto& row : *rows) {
    // Stays empty when the column is missing or isn't text; the group's counts are still reported.
    std::string provider;
    if (auto it = row.find(rn::FieldProvider); it != row.end())
      if (const auto* t = std::get_if<std::string>(&it->second)) provider = *t;
    out.push_back(OJson{{"provider", provider}, {"runs", Number(row, "runs")}, {"total_tokens", Number(row, "t")}});
  }
  return out;
}

Error RunStats(http::Ctx& c, const Services& s) {
  auto who = CallerOf(c);
  if (!who) return NotAuthenticated();
  const Context& ctx = c.RequestContext();
  // Read once, so that all windows and the provider rollup are measured back from the same
  // instant.
  const Time now = Time::Now().UTC();
  // One hour in nanoseconds, 3.6e12. The longest window, 720 hours, comes to about 2.6e15, far
  // inside the range of int64_t.
  constexpr int64_t kHour = 3600LL * 1000000000LL;
  OJson out = OJson::object();
  // The windows nest and don't add up: a run made two days ago counts in the 7 and 30 day windows
  // but not in the 24 hour one.
  const std::pair<const char*, int64_t> windows[] = {{"window_24h", 24}, {"window_7d", 24 * 7}, {"window_30d", 24 * 30}};
  for (const auto& [key, hours] : windows) {
    auto w = WindowStats(ctx, *s.db, who->tenant, now.Add(-hours * kHour));
    // One failed window fails the whole answer, so a client never takes partial statistics for
    // complete ones.
    if (!w.ok()) return http::ServerFail("failed to read run statistics", w.error());
    out[key] = std::move(*w);
  }
  auto by = ProviderRollup(ctx, *s.db, who->tenant, now.Add(-24 * 7 * kHour));
  if (!by.ok()) return http::ServerFail("failed to read run statistics", by.error());
  out["by_provider_7d"] = std::move(*by);
  return SendJSON(c, 200, out);
}

// ---- GET /runs/:id

std::vector<aiskills::IngestCluster> ClustersOf(const std::string& output) {
  std::vector<aiskills::IngestCluster> out;
  auto v = ParseJsonLimited(output, false);
  if (!v.is_object()) return out;
  auto it = v.find("clusters");
  if (it == v.end() || !it->is_array()) return out;
  for (const auto& cl : *it) {
    if (!cl.is_object()) continue;
    aiskills::IngestCluster ic;
    if (auto n = cl.find("name"); n != cl.end() && n->is_string()) ic.name = n->get<std::string>();
    if (auto k = cl.find("kind"); k != cl.end() && k->is_string()) ic.kind = k->get<std::string>();
    out.push_back(std::move(ic));
  }
  return out;
}

Error GetRun(http::Ctx& c, const Services& s) {
  auto who = CallerOf(c);
  if (!who) return NotAuthenticated();
  const std::string id(c.Param("id"));
  if (id.empty()) return http::Fail(400, "missing run id");
  // Checked up front so that a malformed id is answered with 400 and doesn't come back as the
  // store's 404.
  auto uuid = Uuid::Parse(id);
  if (!uuid.ok()) return http::Fail(400, "invalid run id");
  const aiskills::RuntimeBundle& b = *s.skills;
  data::Json writes;
  auto run = LookupRun(c, b, id, who->tenant, writes);
  if (!run.ok()) return run.error();
  const Context& ctx = c.RequestContext();
  // null and [] mean different things to the client: null stands for a list that could not be
  // read, [] for a run that has none. Neither failure stops the rest of the answer.
  OJson steps = nullptr, calls = nullptr;
  if (auto list = b.persist->ListRunSteps(ctx, id); list.ok()) {
    steps = OJson::array();
    for (const auto& st : *list) steps.push_back(StepJSON(st));
  }
  if (auto list = b.persist->ListToolCalls(ctx, id); list.ok()) {
    calls = OJson::array();
    for (const auto& t : *list) calls.push_back(ToolCallJSON(t));
  }
  auto confirmed = aiskills::RunConfirmed(ctx, *s.db, run->id, who->tenant);
  // A failed check reads as not confirmed, which also leaves graph_query empty.
  const bool is_confirmed = confirmed.ok() && *confirmed;
  std::string graph_query;
  if (is_confirmed && !run->output.empty()) {
    auto clusters = ClustersOf(run->output);
    if (!clusters.empty()) graph_query = aiskills::IngestGraphQuery(clusters);
  }
  OJson pending = nullptr;
  // The staged writes are held in another JSON type than the reply, so they are carried over as
  // text. No staged writes gives null, not an empty array.
  if (writes.is_array() && !writes.empty()) pending = OJson::parse(writes.dump());
  return SendJSON(c, 200, OJson{{"run", RunJSON(*run)},
                                {"steps", std::move(steps)},
                                {"tool_calls", std::move(calls)},
                                {"confirmed", is_confirmed},
                                {"graph_query", graph_query},
                                {"pending_writes", std::move(pending)}});
}

// ---- GET /runs/:id/events

constexpr auto kPingPeriod = std::chrono::seconds(25);
// Limit handed to TrySend for frames waiting on a slow client. When a frame is refused, the stream
// is closed, so one stalled reader can't pile up events without bound.
constexpr std::size_t kMaxQueued = 256;

// Moves a run's events from its bus subscription to the client, on the
// publishing thread; the stream ends after the run's last event.
struct RunPump {
  // Held for a whole drain, so two publishing threads can't interleave their frames or send them
  // out of order.
  Mutex mu;
  std::shared_ptr<http::EventStream> stream;
  std::shared_ptr<tavik::sse::Queue> queue;

  void Drain() EXCLUDES(mu) {
    bool end = false;
    {
      MutexLock lk(mu);
      while (!end) {
        // Takes everything that is queued and not just one message, so a single call catches up
        // with events that arrived in the meantime.
        auto m = queue->TryReceive();
        if (!m) break;
        auto ev = ParseJsonLimited(**m, false);
        // A message that isn't an object with a text "kind" can't be given an event name; it is
        // dropped and the loop goes on.
        if (!ev.is_object()) continue;
        auto kind = ev.find("kind");
        if (kind == ev.end() || !kind->is_string()) continue;
        const std::string k = kind->get<std::string>();
        // One server-sent event: the kind as its name, the whole message as its data, and a blank
        // line that ends the frame.
        std::string frame = "event: " + k + "\ndata: ";
        frame.append(**m).append("\n\n");
        if (!stream->TrySend(frame, kMaxQueued)) end = true;
        // Tested after the send, so the client gets the finishing event before the stream closes.
        if (k == tavik::sse::kRunFinished || k == tavik::sse::kRunFailed) end = true;
      }
      // Covers a subscription that ended without a finishing event, which would otherwise leave
      // the client waiting on a silent stream.
      if (queue->Closed()) end = true;
    }
    // Outside the lock: closing releases the subscription, which closes the
    // queue, which drains again.
    if (end) stream->Close();
  }
};

// Opens the live stream and returns while it is still running; from then on RunPump, the ping
// timer and the close callback do the work. The slot is taken only after the run has been found,
// and every later way out has to give it back. `slots` is kept as a raw pointer by the close
// callback, so it must outlive all open streams.
Error RunEvents(http::Ctx& c, const Services& s, StreamSlots* const& slots) {
  auto who = CallerOf(c);
  if (!who) return NotAuthenticated();
  const std::string id(c.Param("id"));
  if (id.empty()) return http::Fail(400, "missing run id");
  const aiskills::RuntimeBundle& b = *s.skills;
  auto run = LookupRun(c, b, id, who->tenant);
  if (!run.ok()) return run.error();
  if (!slots->Take(who->tenant)) return http::Fail(429, "too many open run streams");
  const Uuid tenant = who->tenant;
  // Uses the background context because the subscription goes on after this handler has returned;
  // it ends through `release`, not with the request.
  auto sub = b.bus->Subscribe(Context::Background(), tavik::sse::RunChannel(run->id));
  if (!sub.ok()) {
    slots->Give(tenant);
    return http::ServerFail("sse subscribe failed", sub.error());
  }
  c.Set("Cache-Control", "no-cache");
  c.Set("Connection", "keep-alive");
  // Asks a reverse proxy that honours this header not to buffer, since buffered events would reach
  // the client late and in bursts.
  c.Set("X-Accel-Buffering", "no");
  auto stream = c.StartEventStream();
  // Shared by all copies of `release`. The first call flips it and does the work, later ones
  // return at once, so the slot can't be given back twice.
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto release = [released, unsubscribe = sub->unsubscribe, slots, tenant] {
    if (released->exchange(true)) return;
    if (unsubscribe) unsubscribe();
    slots->Give(tenant);
  };
  stream->Write(": connected\n\n");
  // The client is already gone. OnClose isn't set yet, so the release has to be called by hand
  // here.
  if (stream->Flush()) {
    release();
    return Error();
  }
  // Set before the pump is connected: the pump may close the stream on its first drain, and the
  // slot must be released then too.
  stream->OnClose(release);
  auto pump = std::make_shared<RunPump>();
  pump->stream = stream;
  pump->queue = sub->queue;
  sub->queue->OnReady([pump] { pump->Drain(); });
  // A shared pointer inside a timer that belongs to the stream would keep the stream alive through
  // itself.
  std::weak_ptr<http::EventStream> weak = stream;
  stream->Every(kPingPeriod, [weak] {
    if (auto st = weak.lock()) {
      // A line starting with a colon is a comment in the event stream format, so clients ignore
      // it, but it keeps an idle connection in use. A refused ping closes the stream.
      if (!st->TrySend(": ping\n\n", kMaxQueued)) st->Close();
    }
  });
  return Error();
}

// ---- POST /runs/:id/cancel

Error CancelRun(http::Ctx& c, const Services& s) {
  auto who = CallerOf(c);
  if (!who) return NotAuthenticated();
  const std::string id(c.Param("id"));
  if (!Uuid::Parse(id).ok()) return http::Fail(400, "invalid run id");
  auto run = LookupRun(c, *s.skills, id, who->tenant);
  if (!run.ok()) return run.error();
  const bool cancelled = s.skills->runtime->Cancel(run->id);
  // Both flags come from the one result of Cancel and are always opposites.
  return SendJSON(c, 200, OJson{{"cancelled", cancelled}, {"already_terminal", !cancelled}});
}

// ---- POST /runs/:id/confirm

struct ConfirmIndicator {
  std::string type, value, context, cluster;
};
NQ_BODY(ConfirmIndicator, NQ_FIELD(type) NQ_FIELD(value) NQ_FIELD(context) NQ_FIELD(cluster))
struct ConfirmCluster {
  std::string name, kind, description;
  std::vector<std::string> related_clusters;
};
NQ_BODY(ConfirmCluster, NQ_FIELD(name) NQ_FIELD(kind) NQ_FIELD(description) NQ_FIELD(related_clusters))
struct ConfirmEvidence {
  std::string tlp, title, published_at;
};
NQ_BODY(ConfirmEvidence, NQ_FIELD(tlp) NQ_FIELD(title) NQ_FIELD(published_at))
struct ConfirmBody {
  std::vector<ConfirmIndicator> indicators;
  std::vector<ConfirmCluster> clusters;
  std::optional<ConfirmEvidence> evidence;
};
NQ_BODY(ConfirmBody, NQ_FIELD(indicators) NQ_FIELD(clusters) NQ_FIELD(evidence))

OJson ListOrNull(OJson list) { return list.empty() ? OJson(nullptr) : std::move(list); }

OJson ConfirmJSON(const aiskills::CommitResult& r) {
  OJson created = OJson::array(), skipped = OJson::array(), edges = OJson::array();
  for (const auto& n : r.created) created.push_back(OJson{{"id", n.id}, {"type_name", n.type_name}, {"label", n.label}});
  for (const auto& k : r.skipped) skipped.push_back(OJson{{"kind", k.kind}, {"value", k.value}, {"reason", k.reason}});
  for (const auto& e : r.edges)
    edges.push_back(OJson{{"id", e.id}, {"type_name", e.type_name}, {"from_id", e.from_id}, {"to_id", e.to_id}});
  OJson out = {{"created", ListOrNull(std::move(created))},
               {"skipped", ListOrNull(std::move(skipped))},
               {"edges", ListOrNull(std::move(edges))}};
  // Present only when the commit produced a query, unlike in GetRun, where the key is always there
  // and may be empty.
  if (!r.graph_query.empty()) out["graph_query"] = r.graph_query;
  return out;
}

Error AlreadyConfirmed() { return http::Fail(409, "run already confirmed").With("code", "already_confirmed"); }

// Writes the approved indicators and clusters and the run's staged writes to the graph. The order
// matters: find the run, check the right, parse, claim, write, and release the claim if nothing
// came of it.
Error ConfirmRun(http::Ctx& c, const Services& s) {
  auto who = CallerOf(c);
  if (!who) return NotAuthenticated();
  const std::string id(c.Param("id"));
  auto uuid = Uuid::Parse(id);
  if (!uuid.ok()) return http::Fail(400, "invalid run id");
  data::Json staged_writes;
  auto run = LookupRun(c, *s.skills, id, who->tenant, staged_writes);
  if (!run.ok()) return run.error();
  // Confirming writes the graph: the caller needs that right.
  if (!graph::rest::ResolveWritePermission(*who->user, c.Locals(accounts::kAPIKeyScopesLocal))) {
    return http::Fail(403, "graph write permission required");
  }
  ConfirmBody body;
  if (strings::Trim(c.Body()).empty()) return http::Fail(400, "invalid body");
  if (Error e = reqbody::Parse(c, body)) return http::Fail(400, "invalid body");
  const Context& ctx = c.RequestContext();
  // Answers a repeated confirmation early. It is also the only such check for a request with
  // nothing to write, since that one makes no claim. A failed read falls through to the claim
  // below.
  if (auto done = aiskills::RunConfirmed(ctx, *s.db, run->id, who->tenant); done.ok() && *done) {
    return AlreadyConfirmed();
  }
  std::vector<aiskills::PendingWrite> writes;
  if (staged_writes.is_array()) {
    for (const auto& m : staged_writes)
      if (m.is_object()) writes.push_back(aiskills::PendingWrite::FromMap(m));
  }
  const bool writes_something = !body.indicators.empty() || !body.clusters.empty() || !writes.empty();
  // The claim keeps two confirmations (or one and the automatic approval)
  // from both writing.
  if (writes_something) {
    if (Error e = aiskills::ClaimRun(ctx, *s.db, *uuid, who->tenant)) {
      if (e.Kind() == ErrorKind::kConflict) return AlreadyConfirmed();
      return http::ServerFail("failed to confirm run", e);
    }
  }
  // Missing evidence or an empty tlp falls back to "white".
  std::string tlp = body.evidence && !body.evidence->tlp.empty() ? body.evidence->tlp : "white";
  std::vector<aiskills::IngestIndicator> indicators;
  for (const auto& i : body.indicators) indicators.push_back({i.type, i.value, i.context, i.cluster});
  std::vector<aiskills::IngestCluster> clusters;
  for (const auto& cl : body.clusters) clusters.push_back({cl.name, cl.kind, cl.description, cl.related_clusters});
  // Both commits below get the same provenance, which ties what they write to this run, its skill
  // version and its provider.
  aiskills::SkillProvenance prov;
  prov.source = "skill";
  prov.skill_name = run->skill_name;
  prov.skill_version = run->skill_version;
  prov.run_id = run->id;
  prov.provider = run->provider;
  aiskills::CommitResult result;
  if (!indicators.empty() || !clusters.empty()) {
    result = aiskills::CommitIngestProposal(ctx, *s.db, tlp, indicators, who->user->ID, who->tenant, clusters, prov);
  }
  if (!writes.empty()) {
    auto staged = aiskills::CommitPendingWrites(ctx, *s.db, writes, who->user->ID, who->tenant, prov);
    // Both results are merged into one answer. graph_query comes from the proposal commit alone;
    // staged writes add nothing to it.
    result.created.insert(result.created.end(), staged.created.begin(), staged.created.end());
    result.skipped.insert(result.skipped.end(), staged.skipped.begin(), staged.skipped.end());
    result.edges.insert(result.edges.end(), staged.edges.begin(), staged.edges.end());
  }
  // Nothing written: the run stays open to a later confirmation.
  if (writes_something && result.created.empty() && result.edges.empty()) {
    (void)aiskills::ReleaseRunClaim(ctx, *s.db, *uuid, who->tenant);
  }
  return SendJSON(c, 200, ConfirmJSON(result));
}

}  // namespace

void RegisterRunRoutes(http::Router& api, const Services& s, StreamSlots* slots, http::Handler org_admin) {
  // The handlers dereference both pointers unchecked, so without either of them no run route
  // exists at all. The scheduler is optional and is tested where DispatchRun uses it.
  if (!s.skills || !s.db) return;
  api.Post("/skills/:name/run", http::Bind(DispatchRun, s));
  api.Get("/runs", org_admin, http::Bind(ListRuns, s));
  // Registered ahead of /runs/:id, whose pattern would fit this path as well. The list and the
  // statistics span the whole tenant and sit behind org_admin; the routes for a single run check
  // the caller and the tenant in their handlers.
  api.Get("/runs/stats", org_admin, http::Bind(RunStats, s));
  api.Get("/runs/:id", http::Bind(GetRun, s));
  api.Get("/runs/:id/events", http::Bind(RunEvents, s, slots));
  api.Post("/runs/:id/cancel", http::Bind(CancelRun, s));
  api.Post("/runs/:id/confirm", http::Bind(ConfirmRun, s));
}

}  // namespace nq::ai
