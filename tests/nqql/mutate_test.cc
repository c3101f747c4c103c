// The writers on each backend: mutations (create, upsert, update by id,
// labels, edges), deletion, their refusals, the all-or-nothing transaction,
// and cluster governance of both. Tenant t has a cluster "Ring" owned by
// `owner_`; the hbi "member" forms it; `outsider_` is a plain operator.
#include <gtest/gtest.h>

#include "data/data_fixture.h"
#include "data/gen/audit_log.h"
#include "data/gen/cluster_ownership.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/graph_schema.h"
#include "data/gen/pending_change.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "core/events.h"
#include "graph/schema_store.h"
#include "nqql/exec.h"
#include "nqql/governance.h"
#include "nqql/parse.h"

namespace nq::nqql {
namespace {
namespace gn = data::graphnode;

// The starting rows are written straight through client_, so governance, label and clearance
// checks play no part until a test calls Run.
class Mutations : public data::testing::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so without this
    // check the lines below would go on without a working client_.
    if (HasFatalFailure() || IsSkipped()) return;
    // The tenant comes first because User and Node both read tenant_.
    tenant_ = Must(client_.Tenant().Create().SetName("t").Save(ctx_))->ID;
    owner_ = User("owner", "operator");
    outsider_ = User("outsider", "operator");
    admin_ = User("admin", "admin");
    ring_ = Node("cluster", {{"name", "Ring"}});
    member_ = Node("hbi", {{"value", "member"}, {"a", {{"b", "old"}, {"c", "keep"}}}});
    // Runs from the hbi to the cluster. This edge is what brings the member under the ownership of
    // Ring, so the tests that expect a refusal or a queued change for it depend on it.
    Must(client_.GraphEdge().Create().SetTypeName("forms").SetOrgID(tenant_).SetFromNodeID(member_).SetToNodeID(ring_)
             .Save(ctx_));
    Must(client_.ClusterOwnership().Create().SetClusterID(ring_).AddOwnerUserIDs({owner_}).Save(ctx_));
  }

  Uuid User(const std::string& name, const std::string& role) {
    return Must(client_.User().Create().SetEmail(name + "@x").SetUsername(name).SetFirstName("U").SetLastName("U")
                    .SetPassword("h").SetEnabled(true).SetSessionExpire(Time::Now()).SetTenantID(tenant_)
                    .SetRoleType(role).Save(ctx_))->ID;
  }
  // Takes the properties as given and stores them with TLP white, the value the tests later expect
  // to survive an update without a tlp line.
  Uuid Node(const std::string& type, nlohmann::json props) {
    return Must(client_.GraphNode().Create().SetTypeName(type).SetTLP("white").SetProperties(props).SetOrgID(tenant_)
                    .Save(ctx_))->ID;
  }
  // The ownership row of Ring sets no mode of its own, so changing the tenant default changes how
  // Ring is governed. The mode stays until the next call.
  void Mode(const std::string& mode) {
    Must(client_.Tenant().UpdateOneID(tenant_).SetDefaultClusterMode(mode).Save(ctx_));
  }

  // Parse errors and execution errors come back the same way, so a test of a refusal has to look
  // at the message or kind to know which step refused.
  Result<Subgraph> Run(const std::string& text, const Uuid& actor, const std::string& clearance = "amber") {
    auto doc = Parse(text);
    if (!doc) return doc.error();
    Caller caller{tenant_, actor, clearance, true};
    // Lets the executor announce queued changes on the hub that the event test subscribes to.
    caller.hub = &hub_;
    return Execute(ctx_, client_, *doc, caller);
  }
  // Reads the row again from the database, so checks see what was stored and not what Execute
  // returned.
  std::shared_ptr<data::GraphNode> Get(const Uuid& id) { return Must(client_.GraphNode().Get(ctx_, id)); }
  // Archived nodes are counted too, which is why the count of hbi stays at 2 after both are
  // deleted.
  int64_t Count(const std::string& type) {
    return Must(client_.GraphNode().Query().Where(gn::TypeName.EQ(type)).Count(ctx_));
  }
  // Rows of every table a writer touches, to tell that nothing was written.
  std::vector<int64_t> Rows() {
    // Deletion archives a node and leaves the row, so the archived nodes have a count of their
    // own. A changed property moves none of the five numbers; the rollback test reads the note for
    // that.
    return {Must(client_.GraphNode().Query().Count(ctx_)), Must(client_.GraphEdge().Query().Count(ctx_)),
            Must(client_.AuditLog().Query().Count(ctx_)), Must(client_.PendingChange().Query().Count(ctx_)),
            Must(client_.GraphNode().Query().Where(gn::Archived.EQ(true)).Count(ctx_))};
  }

  Uuid tenant_, owner_, outsider_, admin_, ring_, member_;
  // Caller keeps a pointer to it, so it lives in the fixture and outlasts each Run.
  events::Hub hub_;
};
// Supplies the backends to the TEST_P cases; MutationParts at the end is a plain TEST and needs no
// database.
NQ_DATA_BACKENDS(Mutations);

TEST_P(Mutations, CreatesThenUpdatesThroughTheUpsertKey) {
  auto g = Run(R"(mutation { hbi.value = "a" hbi.first_observed = "2025-01-01" hbi.+label.Sector = "Finance" })",
               owner_);
  ASSERT_TRUE(g) << g.error().Message();
  ASSERT_TRUE(g->Mutation);
  // An exact match, key order included: an applied mutation prints these two keys and nothing
  // about queueing or drafts.
  EXPECT_EQ(g->Mutation->ToJson(), (nlohmann::ordered_json{{"subject_created", true},
                                                            {"subject_id", g->Nodes.at(0)->ID.String()}}));
  auto made = Get(g->Nodes[0]->ID);
  // first_observed and the label went to fields of their own, so only value is left among the
  // properties.
  EXPECT_EQ(made->Properties, (nlohmann::json{{"value", "a"}}));
  EXPECT_EQ(made->TLP, "white");
  EXPECT_EQ(made->SourceSystem, gn::SourceSystem("nqql_mutation"));
  // Both the key and the value of a label are stored in lower case: Sector = "Finance" becomes
  // sector: finance.
  EXPECT_EQ(made->Labels, (nlohmann::json{{"sector", "finance"}}));
  // A date without a time is read as midnight UTC.
  EXPECT_EQ(made->FirstObserved, *Time::ParseFlexible("2025-01-01T00:00:00Z"));
  auto audit = Must(client_.AuditLog().Query().Where(data::auditlog::ResourceID.EQ(made->ID)).All(ctx_));
  // The mutation leaves one audit row for the node, although it also set a label.
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]->Action, "create");
  EXPECT_EQ(nlohmann::json::parse(audit[0]->Payload), (nlohmann::json{{"source", "nqql"}}));

  // The same key finds the node; a line without tlp keeps its TLP; a nested
  // line replaces the whole top-level value; -label removes.
  g = Run(R"(mutation { hbi.value = "a" hbi.note = "seen" hbi.n.x = "1" hbi.-label.sector })", owner_);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_FALSE(g->Mutation->SubjectCreated);
  EXPECT_EQ(g->Mutation->SubjectID, made->ID.String());
  // The fixture's member and the node made above; a second insert would make it 3.
  EXPECT_EQ(Count("hbi"), 2);
  auto updated = Get(made->ID);
  EXPECT_EQ(updated->Note, "seen");
  EXPECT_EQ(updated->TLP, "white");
  EXPECT_EQ(updated->Properties, (nlohmann::json{{"value", "a"}, {"n", {{"x", "1"}}}}));
  // Removing the last label leaves an empty object, not null.
  EXPECT_EQ(updated->Labels, nlohmann::json::object());

  // Here the id picks the node instead of a property. The stored a was {b: old, c: keep}; setting
  // a.b replaces all of a, so c is gone, while value, which no line names, stays.
  g = Run("mutation { hbi.id = \"" + member_.String() + "\" hbi.a.b = \"x\" hbi.tlp = \"green\" }", owner_);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(Get(member_)->Properties, (nlohmann::json{{"value", "member"}, {"a", {{"b", "x"}}}}));
  EXPECT_EQ(Get(member_)->TLP, "green");
}

TEST_P(Mutations, EdgesGoToExistingTargetsEveryTime) {
  const Uuid target = Node("nbi", {{"value", "1.2.3.4"}});
  const std::string text =
      R"(mutation { hbi.value = "e" hbi > +resolves_to [confidence = 0.9] > nbi.value = "1.2.3.4" )"
      R"(hbi < +leads_to < nbi.value = "1.2.3.4" })";
  // The two raw strings join into one mutation with two edge lines, and g->Edges keeps their
  // order.
  auto g = Run(text, owner_);
  ASSERT_TRUE(g) << g.error().Message();
  ASSERT_EQ(g->Edges.size(), 2u);
  const Uuid subject = g->Nodes[0]->ID;
  EXPECT_EQ(g->Edges[0]->TypeName, "resolves_to");
  // With > the subject is the source of the edge; with <, checked below, the target is the source
  // and the subject the end.
  EXPECT_EQ(g->Edges[0]->FkGraphNodeOutboundEdges(), subject);
  EXPECT_EQ(g->Edges[0]->FkGraphNodeInboundEdges(), target);
  // The number in the brackets is stored as the string "0.9".
  EXPECT_EQ(g->Edges[0]->Properties, (nlohmann::json{{"confidence", "0.9"}}));
  EXPECT_EQ(g->Edges[1]->FkGraphNodeOutboundEdges(), target);
  EXPECT_EQ(g->Edges[1]->FkGraphNodeInboundEdges(), subject);
  // The second run finds the subject by its key but makes its edges again, so two resolves_to
  // edges exist. Edges are not upserted.
  ASSERT_TRUE(Run(text, owner_));
  EXPECT_EQ(Must(client_.GraphEdge().Query().Where(data::graphedge::TypeName.EQ("resolves_to")).Count(ctx_)), 2);
}

// Every refusal of a mutation or a delete that the caller's text causes is
// told with its own text and a kind the route answers with a 4xx, and writes
// nothing.
TEST_P(Mutations, RefusalsWriteNothing) {
  // The update below only changes rows that exist, so the schema row has to be made first.
  Must(graph::GetOrCreateSchema(ctx_, client_, tenant_));
  // Leaves sector as the one allowed key and finance as its one value, so region fails on the key
  // and Energy on the value, shown in lower case.
  Must(client_.GraphSchema().Update().SetAllowedLabels({{"sector", {"finance"}}}).Save(ctx_));
  // Needed by the rows that touch "member": under this mode outsider_ is refused rather than
  // queued.
  Mode("members-only");
  const std::string missing = Uuid::New().String();
  constexpr ErrorKind kInput = ErrorKind::kInvalidInput, kForbidden = ErrorKind::kForbidden,
                      kNotFound = ErrorKind::kNotFound;
  // permission comes last with a default, so only the rows refused for lack of rights spell it
  // out. Those are exactly the kForbidden rows.
  const struct {
    std::string text;
    std::string clearance;
    std::string message;  // the whole text, or its start when it ends in "…"
    ErrorKind kind;
    bool permission = false;
  } cases[] = {
      {R"(mutation { hbi.note = "x" })", "amber", "mutation requires at least one JSONB property to use as upsert key",
       kInput},
      {R"(mutation { hbi.id = "zzz" hbi.value = "q" })", "amber", "invalid UUID for id field: …", kInput},
      {R"(mutation m { hbi.value = "mut-1" } limit 5)", "amber",
       "mutation block must contain a mutation expression, got …", kInput},
      {"mutation { hbi.id = \"" + missing + "\" hbi.note = \"x\" }", "amber",
       "node " + missing + " of type \"hbi\" not found", kNotFound},
      {"mutation { cluster.id = \"" + member_.String() + "\" cluster.name = \"x\" }", "amber",
       "node " + member_.String() + " of type \"cluster\" not found", kNotFound},
      {R"(mutation { hbi.value = "v" hbi.tlp = "amber" })", "green",
       "TLP violation: clearance \"green\" does not permit assigning TLP \"amber\"", kForbidden, true},
      {R"(mutation { hbi.value = "v" hbi.tlp = "GREEN" })", "green",
       "TLP violation: clearance \"green\" does not permit assigning TLP \"GREEN\"", kForbidden, true},
      {R"(mutation { hbi.value = "v" hbi.tlp = "green" })", "nobody",
       "TLP violation: clearance \"nobody\" does not permit assigning TLP \"green\"", kForbidden, true},
      {R"(mutation { hbi.value = "v" hbi.+label.region = "eu" })", "amber", "label key \"region\" not in allowed list",
       kForbidden, true},
      {R"(mutation { hbi.value = "v" hbi.+label.sector = "Energy" })", "amber",
       "label value \"energy\" not allowed for key \"sector\" (allowed: [finance])", kForbidden, true},
      {R"(mutation { hbi.value = "v" hbi.verdict = "evil" })", "amber",
       "invalid verdict \"evil\" (want malicious|suspicious|unknown)", kInput},
      {R"(mutation { hbi.value = "v" hbi.last_observed = "yesterday" })", "amber",
       "invalid last_observed value \"yesterday\" \u2014 …", kInput},
      {R"(mutation { hbi.value = "v" hbi > +forms > cluster.name = "Nope" })", "amber",
       "target node \"cluster\" not found (name=\"Nope\")", kNotFound},
      {R"(mutation { hbi.value = "v" hbi > +forms > cluster.id = "zzz" })", "amber", "…", kInput},
      {R"(mutation { hbi.value = "v" hbi > +forms > cluster.verdict = "evil" })", "amber",
       "invalid verdict \"evil\" (want malicious|suspicious|unknown)", kInput},
      {R"(mutation { hbi.value = "v" hbi > +forms > cluster })", "amber", "…", kInput},
      {R"(mutation { hbi.value = "member" hbi.note = "x" })", "amber",
       "cluster ownership: only members of the owning group can modify nodes in this cluster", kForbidden, true},
      {R"(delete hbi.id = "zzz")", "amber", "…", kInput},
      {R"(delete hbi.verdict = "evil")", "amber", "…", kInput},
      {R"(delete hbi.value = "member")", "amber", "cluster ownership: only owners can modify nodes in this cluster",
       kForbidden, true},
  };
  // Taken once, after the setup writes, and compared after the last run, so a write left behind by
  // one of the refused texts shows at the end.
  const auto before = Rows();
  for (const auto& c : cases) {
    auto g = Run(c.text, outsider_, c.clearance);
    ASSERT_FALSE(g) << c.text;
    const std::string got = g.error().Message();
    // Three bytes in UTF-8, so the size must come from the string and not be taken as one.
    const std::string_view open = "\u2026";
    if (c.message.ends_with(open)) {
      // For a message that is just the mark, head is empty: the prefix check then holds for
      // whatever text came back, and the size check asks that there is some.
      const std::string head = c.message.substr(0, c.message.size() - open.size());
      EXPECT_EQ(got.rfind(head, 0), 0u) << c.text << ": " << got;
      EXPECT_GT(got.size(), head.size()) << c.text;
    } else {
      EXPECT_EQ(got, c.message) << c.text;
    }
    EXPECT_EQ(g.error().Kind(), c.kind) << c.text << ": " << got;
    // The error must also be found as a PermissionError, apart from its kind, and must not be for
    // the other rows.
    EXPECT_EQ(g.error().As<PermissionError>() != nullptr, c.permission) << c.text;
  }
  // The owner gets the same answer as the outsider: the missing target decides, not ownership.
  auto g = Run(R"(mutation { hbi.value = "v" hbi > +forms > cluster.name = "Nope" })", owner_);
  ASSERT_FALSE(g);
  // Callers can tell this case by its type and read the node type from the field, without taking
  // the message apart.
  const auto* nf = dynamic_cast<const MutationTargetNotFound*>(g.error().get());
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->Type, "cluster");
  EXPECT_EQ(Rows(), before);
}

TEST_P(Mutations, AFailureAfterTheFirstWritesLeavesNothing) {
  Node("nbi", {{"value", "t"}});
  // The hook holds this by reference, so setting it to false later lets the same writes through
  // without removing the hook.
  bool refuse = true;
  client_.GraphEdge().Use({data::BeforeHook([&](const Context&, data::Mutation&) {
    return refuse ? NewError("edge refused") : Error();
  })});
  const auto before = Rows();
  // The first text creates its subject and the second updates a stored one. Both reach the edge,
  // as the message proves, so the node write before it has to be undone.
  for (const std::string text : {
           R"(mutation { hbi.value = "new" hbi.+label.x = "y" hbi > +resolves_to > nbi.value = "t" })",
           R"(mutation { hbi.value = "member" hbi.note = "changed" hbi > +resolves_to > nbi.value = "t" })"}) {
    auto g = Run(text, owner_);
    ASSERT_FALSE(g) << text;
    EXPECT_EQ(g.error().Message(), "creating edge \"resolves_to\": edge refused");
    EXPECT_EQ(Rows(), before) << text;
  }
  // An update in place changes no row count, so the undone note is checked on the node itself.
  EXPECT_EQ(Get(member_)->Note, "");
  // A deletion is all-or-nothing too.
  client_.GraphNode().Use({data::BeforeHook([&](const Context&, data::Mutation& m) {
    // Creates pass, so Node can still add "second" below; archiving is not a create and is
    // refused.
    return refuse && m.Op() != data::OpCreate ? NewError("archive refused") : Error();
  })});
  Node("hbi", {{"value", "second"}});
  // Counted again because "second" was added since the first count.
  const auto rows = Rows();
  // An admin passes governance, so the failure comes from the hook.
  auto g = Run("delete hbi", admin_);
  ASSERT_FALSE(g);
  EXPECT_EQ(Rows(), rows);
  refuse = false;
  g = Run("delete hbi", admin_);
  ASSERT_TRUE(g) << g.error().Message();
  // "member" and "second"; a "new" left over from the failed mutation would make it three.
  EXPECT_EQ(g->Nodes.size(), 2u);
  EXPECT_EQ(Count("hbi"), 2);
  EXPECT_EQ(Must(client_.GraphNode().Query().Where(gn::Archived.EQ(true)).Count(ctx_)), 2);
}

TEST_P(Mutations, GovernanceByModeAndActor) {
  const std::string update = R"(mutation { hbi.value = "member" hbi.note = "by them" })";
  // The zero actor id is applied even under members-only. Only the last row queues: the check for
  // a single pending change below counts on that, and the later runs count on the mode it leaves
  // set.
  const struct {
    const char* mode;
    Uuid actor;
    const char* outcome;  // "applied", "queued" or "refused"
  } cases[] = {
      {"open", outsider_, "applied"},          {"members-only", outsider_, "refused"},
      {"members-only", owner_, "applied"},     {"review-required", owner_, "applied"},
      {"review-required", admin_, "applied"},  {"members-only", Uuid(), "applied"},
      {"review-required", outsider_, "queued"},
  };
  for (const auto& c : cases) {
    Mode(c.mode);
    // Clears what an earlier applied row wrote, so "by them" afterwards can only come from this
    // run. It also makes the before snapshot of the queued change empty.
    Must(client_.GraphNode().UpdateOneID(member_).SetNote("").Save(ctx_));
    auto g = Run(update, c.actor);
    const std::string what = std::string(c.mode) + "/" + c.outcome;
    if (std::string(c.outcome) == "refused") {
      ASSERT_FALSE(g) << what;
      EXPECT_EQ(g.error().Message(),
                "cluster ownership: only members of the owning group can modify nodes in this cluster");
      EXPECT_NE(g.error().As<PermissionError>(), nullptr);
      // A refused run holds no value, so the checks below must not read g.
      continue;
    }
    ASSERT_TRUE(g) << what << ": " << g.error().Message();
    EXPECT_EQ(g->Mutation->Queued, std::string(c.outcome) == "queued") << what;
    EXPECT_EQ(Get(member_)->Note, std::string(c.outcome) == "applied" ? "by them" : "") << what;
  }
  // The queued update: the node unchanged, both snapshots kept, not a draft.
  auto changes = Must(client_.PendingChange().Query().All(ctx_));
  // One change from seven runs: the applied and refused ones leave none.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]->ChangeType, "update_properties");
  EXPECT_EQ(changes[0]->FkPendingChangeCluster(), ring_);
  EXPECT_EQ(changes[0]->ChangeDetails["before"]["note"], "");
  EXPECT_EQ(changes[0]->ChangeDetails["after"]["note"], "by them");
  EXPECT_FALSE(changes[0]->ChangeDetails.contains("draft_edge_ids"));

  // A new node linking to the owned cluster: draft node and edge, queued.
  auto g = Run(R"(mutation { hbi.value = "fresh" hbi > +forms > cluster.name = "Ring" })", outsider_);
  ASSERT_TRUE(g) << g.error().Message();
  // The mode is still review-required from the last row of the table. The hbi itself is new and in
  // no cluster; the link to Ring is what calls for a review.
  EXPECT_TRUE(g->Mutation->Queued);
  EXPECT_TRUE(g->Mutation->SubjectDraft);
  EXPECT_TRUE(g->Mutation->SubjectCreated);
  // Unlike a queued update, which leaves the node as it was, a queued creation stores the node and
  // its edge at once, marked as drafts.
  EXPECT_TRUE(Get(g->Nodes[0]->ID)->Draft);
  ASSERT_EQ(g->Edges.size(), 1u);
  EXPECT_TRUE(g->Edges[0]->Draft);
  auto change = Must(client_.PendingChange().Get(ctx_, *Uuid::Parse(g->Mutation->PendingChangeID)));
  EXPECT_EQ(change->ChangeType, "create_node");
  EXPECT_TRUE(change->ChangeDetails["after"].is_null());
  // A new node has no earlier state, so the change carries no before snapshot.
  EXPECT_FALSE(change->ChangeDetails.contains("before"));
  // The braces build an array of one id, not a plain string.
  EXPECT_EQ(change->ChangeDetails["draft_edge_ids"], (nlohmann::json{g->Edges[0]->ID.String()}));
  auto audit = Must(client_.AuditLog().Query().Where(data::auditlog::ResourceID.EQ(g->Nodes[0]->ID)).All(ctx_));
  ASSERT_EQ(audit.size(), 1u);
  // The audit tells a queued creation from an applied one, which is logged as "create".
  EXPECT_EQ(audit[0]->Action, "queue_create");

  // The same link to an unowned cluster passes.
  Node("cluster", {{"name", "Free"}});
  // Still review-required, but "Free" has no ownership row, so there is nobody to ask and the
  // change is applied at once.
  g = Run(R"(mutation { hbi.value = "free" hbi > +forms > cluster.name = "Free" })", outsider_);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_FALSE(g->Mutation->Queued);
}

TEST_P(Mutations, AQueuedReviewIsAnnouncedOnceCommitted) {
  Mode("review-required");
  Node("nbi", {{"value", "t"}});
  // Subscribed before the first run, so an event sent too early would be waiting in sub.
  auto [sub, stop] = hub_.Subscribe(tenant_);
  bool refuse = true;
  // Stops the run at its edge, so the transaction rolls back along with the queued change.
  client_.GraphEdge().Use({data::BeforeHook([&](const Context&, data::Mutation&) {
    return refuse ? NewError("edge refused") : Error();
  })});
  const std::string text = R"(mutation { hbi.value = "member" hbi.note = "x" hbi > +leads_to > nbi.value = "t" })";
  ASSERT_FALSE(Run(text, outsider_));
  // The failed run has announced nothing; an event here would name a change that was never stored.
  EXPECT_FALSE(sub->TryReceive());
  refuse = false;
  auto g = Run(text, outsider_);
  ASSERT_TRUE(g) << g.error().Message();
  auto event = sub->TryReceive();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Type, "pending_change_queued");
  // The event carries the id that the caller got back, so a listener can load the change.
  EXPECT_EQ((*event->Data)["id"], g->Mutation->PendingChangeID);
  // One queued change gives one event.
  EXPECT_FALSE(sub->TryReceive());
  stop();
}

TEST_P(Mutations, DeletionAsksTheOwnersAndIsNeverQueued) {
  // Has no edge to a cluster, so no owner has a say over it.
  const Uuid loose = Node("hbi", {{"value", "loose"}});
  // In review-required mode an update by outsider_ is queued, but a deletion is refused just as in
  // members-only.
  for (const char* mode : {"review-required", "members-only"}) {
    Mode(mode);
    const auto before = Rows();
    // Matches both "member" and "loose". One governed node refuses the whole deletion, so "loose"
    // is not archived either.
    auto g = Run(R"(delete hbi)", outsider_);
    ASSERT_FALSE(g) << mode;
    EXPECT_EQ(g.error().Message(), "cluster ownership: only owners can modify nodes in this cluster");
    EXPECT_NE(g.error().As<PermissionError>(), nullptr);
    EXPECT_EQ(Rows(), before) << mode;
  }
  // Narrowed to the node without a cluster, the same actor succeeds with the mode still
  // members-only.
  auto g = Run(R"(delete hbi.value = "loose")", outsider_);
  ASSERT_TRUE(g) << g.error().Message();
  ASSERT_EQ(g->Nodes.size(), 1u);
  EXPECT_EQ(g->Nodes[0]->ID, loose);
  EXPECT_FALSE(g->Nodes[0]->Archived);  // as read before archiving
  EXPECT_TRUE(Get(loose)->Archived);
  g = Run(R"(delete hbi)", owner_);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_TRUE(Get(member_)->Archived);
  auto audit = Must(client_.AuditLog().Query().Where(data::auditlog::Action.EQ("delete")).Count(ctx_));
  // One row for "loose" and one for "member". The refused tries left none, and the owner's delete
  // did not archive "loose" a second time.
  EXPECT_EQ(audit, 2);
}

TEST_P(Mutations, ANewClusterGetsItsCreatorAsOwner) {
  // The strictest mode used here still lets a plain operator create a cluster, since a new one has
  // no owners yet.
  Mode("members-only");
  auto g = Run(R"(mutation { cluster.name = "Mine" })", outsider_);
  ASSERT_TRUE(g) << g.error().Message();
  const Uuid cluster = g->Nodes[0]->ID;
  // Loads the owners along with the row, as they are read from own->Edges below.
  auto own = Must(client_.ClusterOwnership().Query().Where(data::clusterownership::Cluster.HasWith({gn::ID(cluster)}))
                      .With(data::clusterownership::OwnerUsers).Only(ctx_));
  ASSERT_EQ(own->Edges.OwnerUsers.size(), 1u);
  EXPECT_EQ(own->Edges.OwnerUsers[0]->ID, outsider_);
  // Counts all ownership audits, so it also shows that the row for Ring, made directly through
  // client_, wrote none.
  EXPECT_EQ(Must(client_.AuditLog().Query().Where(data::auditlog::ResourceType.EQ("ClusterOwnership")).Count(ctx_)), 1);
}

TEST_P(Mutations, OwnershipsComeInChunksAndClassifyOneCluster) {
  std::vector<Uuid> clusters{ring_};
  for (int i = 0; i < 4; ++i) {
    clusters.push_back(Node("cluster", {{"name", std::to_string(i)}}));
    Must(client_.ClusterOwnership().Create().SetClusterID(clusters.back()).AddOwnerUserIDs({owner_}).Save(ctx_));
  }
  // Five ids in chunks of two are read as 2, 2 and 1, so the last, shorter chunk is covered as
  // well.
  auto rows = OwnershipsForClusters(ctx_, client_, clusters, 2);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(rows->size(), 5u);
  // No ids give an empty result, not an error.
  EXPECT_TRUE(OwnershipsForClusters(ctx_, client_, {})->empty());

  Mode("members-only");
  EXPECT_EQ(ClassifyClusterForActor(ctx_, client_, ring_, outsider_).decision, clusterown::Decision::Deny);
  EXPECT_EQ(ClassifyClusterForActor(ctx_, client_, ring_, owner_).decision, clusterown::Decision::Allow);
  const Uuid free = Node("cluster", {{"name", "free"}});
  // A cluster without an ownership row is open to everyone, and that is a normal answer with no
  // error set.
  auto c = ClassifyClusterForActor(ctx_, client_, free, outsider_);
  EXPECT_EQ(c.decision, clusterown::Decision::Allow);
  EXPECT_FALSE(c.err);
  // Gives Ring a second ownership row. Which one counts is then unclear, so the answer is Deny
  // with err set, even for owner_, who was allowed a moment ago.
  Must(client_.ClusterOwnership().Create().SetClusterID(ring_).AddOwnerUserIDs({outsider_}).Save(ctx_));
  c = ClassifyClusterForActor(ctx_, client_, ring_, owner_);
  EXPECT_EQ(c.decision, clusterown::Decision::Deny);
  EXPECT_TRUE(c.err);
}

TEST(MutationParts, SetNestedPropLaterLinesWin) {
  // Starts as an object so keys can be set. The string "1" at a gives way to an object when a.b is
  // set; a.c.d then creates c and keeps b, because lines that share a parent merge.
  nlohmann::json o = nlohmann::json::object();
  SetNestedProp(o, {"a"}, "1");
  SetNestedProp(o, {"a", "b"}, "2");
  SetNestedProp(o, {"a", "c", "d"}, "3");
  SetNestedProp(o, {"e"}, "4");
  EXPECT_EQ(o, (nlohmann::json{{"a", {{"b", "2"}, {"c", {{"d", "3"}}}}}, {"e", "4"}}));
}

}  // namespace
}  // namespace nq::nqql
