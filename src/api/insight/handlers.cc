// The insight handlers. Each first takes the caller with its tenant (401 "no
// tenant context"); service failures other than refusals and not-found become
// the route's own 500 text.
#include "api/caller/request.h"
#include "api/graph/handlers.h"
#include "api/graph/write_permission.h"
#include "api/insight/answers.h"
#include "api/insight/bodies.h"
#include "api/insight/handlers.h"
#include "api/insight/routes.h"

#include "consortium/membership.h"
#include "core/quoted_text.h"
#include "core/pagination.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "core/strings.h"
#include "data/errors.h"
#include "data/gen/graph_node.h"
#include "data/gen/insight.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "graph/read_access.h"
#include "http/app.h"
#include "http/bind.h"
#include "http/errors.h"
#include "insight/attribution.h"
#include "insight/insight.h"

namespace nq::insight::rest {

// Answers the insight routes and holds the table that binds them to paths. A handler takes the
// caller, then the path ids and the query or body, makes its service call and turns the result
// into JSON. Reads of insights go through a Reader, which ties what is shown to the caller's
// tenant, consortia and clearance; writes take tenant and user from the caller, not from the body.
// ParamID and ParseInsightFilter return errors that are finished 400 answers, so handlers pass
// them on unchanged. Answers that carry insights are built with KeyOf's key, and Register also
// binds handlers that live in other files.
const attribution::Key& KeyOf(const Services& s) {
  // Static, so one random key lasts as long as the process and the returned reference stays valid.
  // A new key on each call would give one contributor different codes in two answers. It is made
  // on the first call even when s.attribution is set.
  static const attribution::Key kProcessKey{attribution::Key::Random{}};
  return s.attribution ? *s.attribution : kProcessKey;
}

namespace {

using OJson = nlohmann::ordered_json;
using api::Caller;

// The status text is not checked here: it goes to TransitionStatus as sent, and a refusal there
// comes back as 400 through ServiceFail.
struct StatusInput {
  std::string status;
};
NQ_BODY(StatusInput, NQ_FIELD(status))

Error Send(http::Ctx& c, int status, const OJson& body) {
  c.Status(status);
  c.Set("Content-Type", "application/json");
  return c.Send(body.dump());
}

// The reader: the caller's tenant, its active consortia (none when the lookup
// fails) and the levels its clearance admits.
Reader ReaderOf(const http::Ctx& c, const Services& s, const Caller& who) {
  Reader r{who.tenant->ID, {}, AllowedTLPs(who.user->TLP)};
  // A failed lookup narrows the reader instead of failing the request, so during a database fault
  // a list can be shorter and still answer 200.
  auto consortia = consortium::ActiveConsortiumIDs(c.RequestContext(), *s.db, r.tenant);
  if (consortia.ok()) r.consortia = std::move(*consortia);
  return r;
}

Result<Uuid> ParamID(const http::Ctx& c, const char* name, const char* refusal) {
  auto id = Uuid::Parse(c.Param(name));
  // The error is already the HTTP answer; the wording is a parameter because routes differ
  // ("invalid id", "invalid insight id", "invalid node id").
  if (!id.ok()) return Error(http::Fail(400, refusal));
  return *id;
}

// The list filter of the query: tlp, source and form trimmed and lower-cased,
// q trimmed.
Result<Filter> ParseInsightFilter(const http::Ctx& c) {
  Filter f;
  // Normalised before the checks below, so " Amber " is judged and passed on as "amber".
  f.tlp = strings::Lower(strings::Trim(c.Query("tlp")));
  f.source = strings::Lower(strings::Trim(c.Query("source")));
  f.form = strings::Lower(strings::Trim(c.Query("form")));
  f.q = std::string(strings::Trim(c.Query("q")));
  const std::string dash(quoted::kEmDash);
  // An empty value means the filter was not asked for and skips the check. An unknown one is
  // refused rather than dropped, because dropping it would quietly widen the list.
  if (!f.tlp.empty() && !IsLadderTLP(f.tlp)) {
    return Error(http::Fail(400, "invalid tlp " + quoted::Q(f.tlp) + " " + dash + " want white|green|amber|red"));
  }
  if (!f.source.empty() && f.source != "mine" && f.source != "shared") {
    return Error(http::Fail(400, "invalid source " + quoted::Q(f.source) + " " + dash + " want " + quoted::Q("mine") +
                                     " or " + quoted::Q("shared")));
  }
  if (!f.form.empty() && f.form != "short" && f.form != "long") {
    return Error(http::Fail(400, "invalid form " + quoted::Q(f.form) + " " + dash + " want \"short\" or \"long\""));
  }
  return f;
}

// A service failure: 400 with a refusal's message, 404 "not found", else 500 `text`.
Error ServiceFail(const Error& e, const char* text) {
  // Only a refusal's own message reaches the client; for anything else the client gets a fixed
  // text and the error itself goes to ServerFail.
  if (auto v = AsValidation(e)) return http::Fail(400, v->message);
  if (data::IsNotFound(e)) return http::Fail(404, "not found");
  return http::ServerFail(text, e);
}

Error ListInsights(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  const Reader r = ReaderOf(c, s, *who);
  auto filter = ParseInsightFilter(c);
  if (!filter.ok()) return filter.error();
  // The limit and offset in force after parsing go both to List and into the answer, so the client
  // sees the page it really got, not the one it typed.
  const auto w = pagination::ParseWith(c, 50, 500);
  auto page = List(c.RequestContext(), *s.db, r, w.limit, w.offset, &*filter);
  if (!page.ok()) return http::ServerFail("failed to list insights", page.error());
  return Send(c, 200,
              OJson{{"rows", ToListRows(KeyOf(s), page->rows, r.tenant)},
                    {"total", page->total},
                    {"limit", w.limit},
                    {"offset", w.offset}});
}

Error InsightActivity(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  int days = 0;
  const std::string text = c.Query("days");
  // Digits only and at most nine of them, so std::stoi cannot throw: the largest value, 999999999,
  // fits an int. "30" gives 30, while "-5", "7d" or a ten-digit number leave days at 0, the same
  // as no parameter.
  if (!text.empty() && text.size() < 10 && text.find_first_not_of("0123456789") == std::string::npos) {
    days = std::stoi(text);
  }
  auto a = Activity(c.RequestContext(), *s.db, days, who->user->ID);
  if (!a.ok()) return http::ServerFail("failed to load activity", a.error());
  return Send(c, 200, ToJSON(*a));
}

Error InsightFacets(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto filter = ParseInsightFilter(c);
  if (!filter.ok()) return filter.error();
  // The reader is built only once the filter has passed, so a 400 costs no consortium lookup.
  // Using the list's own parser keeps both routes accepting the same values.
  auto f = ComputeFacets(c.RequestContext(), *s.db, ReaderOf(c, s, *who), *filter);
  if (!f.ok()) return http::ServerFail("failed to compute facets", f.error());
  return Send(c, 200, ToJSON(*f));
}

Error GetInsight(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto id = ParamID(c, "id", "invalid id");
  if (!id.ok()) return id.error();
  const Context& ctx = c.RequestContext();
  const Reader r = ReaderOf(c, s, *who);
  auto got = Get(ctx, *s.db, r, *id);
  if (!got.ok()) {
    if (data::IsNotFound(got.error())) return http::Fail(404, "not found");
    return http::ServerFail("failed to get insight", got.error());
  }
  // Linked nodes as the graph routes would show them to this reader.
  data::Insight shown = **got;
  // `shown` is a copy, so replacing its nodes below leaves the insight that Get returned as it
  // was. The read check is made on the nodes WithOwners returns, so a failure here fails the whole
  // request.
  auto linked_nodes = WithOwners(ctx, *s.db, shown.Edges.Nodes);
  if (!linked_nodes.ok()) return http::ServerFail("failed to get insight", linked_nodes.error());
  std::vector<std::shared_ptr<data::GraphNode>> nodes;
  for (const auto& n : *linked_nodes) {
    auto readable = CanReadLinkedNode(ctx, *s.db, *n, r.tenant, who->user->TLP);
    // A check that fails counts as a refusal: the node is left out without a word and the rest are
    // still answered. With three linked nodes, one refused and one whose check fails, the response
    // holds one.
    if (!readable.ok() || !*readable) continue;
    // Copied before its edges are cleared, so that what was loaded around the node for the check
    // does not leave with the answer and the shared node stays untouched.
    auto plain = std::make_shared<data::GraphNode>(*n);
    plain->Edges = data::GraphNodeEdges{};
    nodes.push_back(std::move(plain));
  }
  shown.Edges.Nodes = std::move(nodes);
  // Linked edges are optional in the answer: if they cannot be loaded, the insight still goes out
  // with an empty list.
  auto linked = LinkedEdges(ctx, *s.db, r.levels, *id);
  return Send(c, 200, ToResponse(KeyOf(s), shown, r.tenant, linked.ok() ? *linked : std::vector<LinkedEdge>{}));
}

Error CreateInsight(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  TextsInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  auto made = Create(c.RequestContext(), *s.db, {who->tenant->ID, who->user->ID, ToTexts(in)});
  if (!made.ok()) {
    // ServiceFail is not used because creating has no 404: a not-found error from below ends as
    // 500 here.
    if (auto v = AsValidation(made.error())) return http::Fail(400, v->message);
    return http::ServerFail("failed to create insight", made.error());
  }
  return Send(c, 201, ToResponse(KeyOf(s), **made, who->tenant->ID));
}

Error UpdateInsight(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto id = ParamID(c, "id", "invalid id");
  if (!id.ok()) return id.error();
  TextsInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  // The id was parsed before the body, so a request wrong in both is told about its id. The
  // caller's admitted levels go along with tenant and user, so the service can judge the change by
  // clearance too.
  auto saved = Update(c.RequestContext(), *s.db, AllowedTLPs(who->user->TLP),
                      {who->tenant->ID, who->user->ID, *id, ToTexts(in)});
  if (!saved.ok()) return ServiceFail(saved.error(), "failed to update insight");
  return Send(c, 200, ToResponse(KeyOf(s), **saved, who->tenant->ID));
}

Error DeleteInsight(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto id = ParamID(c, "id", "invalid id");
  if (!id.ok()) return id.error();
  if (Error e = Delete(c.RequestContext(), *s.db, AllowedTLPs(who->user->TLP), who->tenant->ID, who->user->ID, *id)) {
    return ServiceFail(e, "failed to delete insight");
  }
  // The word is "archived" because deleting an insight through this route archives it.
  return Send(c, 200, OJson{{"status", "archived"}});
}

Error SetStatus(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto id = ParamID(c, "id", "invalid insight id");
  if (!id.ok()) return id.error();
  StatusInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  auto saved = TransitionStatus(c.RequestContext(), *s.db, AllowedTLPs(who->user->TLP), in.status, who->tenant->ID,
                                who->user->ID, *id);
  if (!saved.ok()) return ServiceFail(saved.error(), "failed to transition status");
  return Send(c, 200, ToResponse(KeyOf(s), **saved, who->tenant->ID));
}

// Links or unlinks one node: both take the insight and the node from the path
// and answer their status, or their own failure text.
using NodeLinkChange = Error (*)(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& actor,
                                 const Uuid& id, const Uuid& node);
Error ChangeNodeLink(http::Ctx& c, const Services& s, NodeLinkChange change, const char* failure,
                     const char* status) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto id = ParamID(c, "id", "invalid insight id");
  if (!id.ok()) return id.error();
  auto node = ParamID(c, "nodeId", "invalid node id");
  if (!node.ok()) return node.error();
  // Tenant, actor, insight and node are all Uuid, so the compiler will not notice two of them
  // swapped; keep the order of NodeLinkChange. Error kinds are not told apart: whatever `change`
  // returns becomes 500 with `failure`.
  if (Error e = change(c.RequestContext(), *s.db, who->tenant->ID, who->user->ID, *id, *node)) {
    return http::ServerFail(failure, e);
  }
  return Send(c, 200, OJson{{"status", status}});
}

Error LinkInsightNode(http::Ctx& c, const Services& s) {
  return ChangeNodeLink(c, s, LinkNode, "failed to link node", "linked");
}

Error UnlinkInsightNode(http::Ctx& c, const Services& s) {
  return ChangeNodeLink(c, s, UnlinkNode, "failed to unlink node", "unlinked");
}

Error ForkInsight(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto id = ParamID(c, "id", "invalid insight id");
  if (!id.ok()) return id.error();
  // CanReadLinkedNode is handed in as the rule for nodes, the same one GetInsight applies, so
  // reading and forking judge a linked node alike.
  auto fork = Fork(c.RequestContext(), *s.db, AllowedTLPs(who->user->TLP), who->user->TLP, who->tenant->ID,
                   who->user->ID, *id, CanReadLinkedNode);
  if (!fork.ok()) {
    // One text covers both cases, so the caller does not learn whether an insight with that id
    // exists.
    if (data::IsNotFound(fork.error())) return http::Fail(404, "source insight not found or not shared");
    // The cause (a database's text) stays in the log.
    return http::ServerFail("failed to fork", fork.error());
  }
  // Started as arrays so that a fork with nothing to report answers [] and not null.
  OJson nodes = OJson::array(), edges = OJson::array();
  for (const auto& m : fork->missing_nodes) {
    nodes.push_back({{"source_node_id", m.source_node_id},
                     {"type_name", m.type_name},
                     {"primary", m.primary},
                     {"primary_field", m.primary_field}});
  }
  for (const auto& e : fork->missing_edges) edges.push_back(ToJSON(e));
  // Entries in either list do not make the request fail: the fork exists and the answer is still
  // 201.
  return Send(c, 201,
              OJson{{"insight", ToResponse(KeyOf(s), *fork->insight, who->tenant->ID)},
                    {"missing_nodes", std::move(nodes)},
                    {"missing_edges", std::move(edges)}});
}

Error ListNodeInsights(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto node = ParamID(c, "id", "invalid node id");
  if (!node.ok()) return node.error();
  const Reader r = ReaderOf(c, s, *who);
  auto rows = ListForNode(c.RequestContext(), *s.db, r, *node);
  if (!rows.ok()) return http::ServerFail("failed to list insights", rows.error());
  // Answers the bare rows, without the total, limit and offset that ListInsights wraps around
  // them.
  return Send(c, 200, ToListRows(KeyOf(s), *rows, r.tenant));
}

}  // namespace

void Register(http::Router& api, const Services& s, const std::string& broker) {
  using http::Bind;
  api.Get("/insight/", Bind(ListInsights, s));
  // Must stay above the `:id` route. Below it, GET /insight/activity/ would reach GetInsight with
  // "activity" as the id and answer 400 "invalid id"; the same holds for facets.
  api.Get("/insight/activity/", Bind(InsightActivity, s));
  api.Get("/insight/facets/", Bind(InsightFacets, s));
  api.Get("/insight/:id/", Bind(GetInsight, s));
  api.Post("/insight/", Bind(CreateInsight, s));
  api.Post("/insight/compose/", graph::rest::RequireGraphWrite(), Bind(ComposeInsight, s));
  api.Put("/insight/:id/", Bind(UpdateInsight, s));
  api.Delete("/insight/:id/", Bind(DeleteInsight, s));
  api.Post("/insight/:id/nodes/:nodeId/", Bind(LinkInsightNode, s));
  api.Delete("/insight/:id/nodes/:nodeId/", Bind(UnlinkInsightNode, s));
  // What lets an insight out of the organisation, or takes it back, needs the
  // right to write: sharing and unsharing, publishing, republishing, revoking.
  const auto writer = [] { return graph::rest::RequireGraphWrite(); };
  // The guard runs before the handler, and writer() makes a separate one for each route.
  api.Post("/insight/:id/share/", writer(), Bind(ShareInsight, s, broker));
  api.Delete("/insight/:id/share/", writer(), Bind(UnshareInsight, s));
  // Without the write guard, because this handler asks the download gate, which can allow, queue
  // for approval or deny.
  api.Post("/insight/:id/download/", Bind(DownloadShareGraphic, s));
  api.Post("/insight/:id/publish/", writer(), Bind(PublishInsight, s));
  api.Post("/insight/:id/republish/", writer(), Bind(RepublishInsight, s));
  api.Post("/insight/:id/revoke/", writer(), Bind(RevokeInsight, s));
  api.Post("/insight/:id/status/", Bind(SetStatus, s));
  api.Post("/insight/:id/fork/", Bind(ForkInsight, s));
  api.Post("/insight/:id/export/", Bind(ExportInsight, s));
  // Here `:id` is a node's id, not an insight's, although the route is registered with the
  // insights.
  api.Get("/graph/nodes/:id/insights/", Bind(ListNodeInsights, s));
}

}  // namespace nq::insight::rest
