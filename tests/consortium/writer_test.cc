// The event writer against a fake ledger, relay and broker (a small HTTP
// server on loopback answering /pki/cosign), and the membership tests, on
// each database.
#include "consortium/fakes.h"
#include "consortium/membership.h"
#include "consortium/peer_outbox.h"
#include "consortium/service.h"
#include "consortium/writer.h"

#include "clients/fake_server.h"
#include "core/http_client.h"
#include "core/metrics.h"
#include "data/data_fixture.h"
#include "data/gen/cluster.h"
#include "data/gen/cluster_ownership.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_graph_schema.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/graph_node.h"
#include "data/gen/graph_schema_version.h"
#include "data/gen/insight.h"
#include "data/gen/peer_delivery.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/gen/user_group.h"

#include <gmock/gmock.h>

namespace nq::consortium {
namespace {

using data::testing::DataTest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::FakeKeys;
using testing::FakeLedger;
using testing::FakeRelay;

// Exercises the consortium code end to end over a real database client, with a fake ledger and a
// fake relay standing where the network would be. A test inserts tenants and membership rows,
// wraps the fixture's members in a Federation through Fed(), calls the function under test, then
// reads back what landed in the tables, in the ledger's entries and in the relay's envelopes. The
// tests share one consortium, made in SetUp. The ledger starts without a database for it, so a
// test that expects stored events must first create one or append the genesis event.
class ConsortiumStore : public DataTest {
 protected:
  // A skip or fatal failure in the base SetUp only returns from that function, so the check after
  // it is what keeps the insert below from running without a usable client.
  void SetUp() override {
    DataTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    consortium_ = Must(client_.Consortium().Create().SetName("c").SetSlug("c").SetDescription("").Save(ctx_))->ID;
  }
  Uuid Tenant(const std::string& name) { return Must(client_.Tenant().Create().SetName(name).Save(ctx_))->ID; }
  // A membership row of `tenant`: joined unless `joined` is false, revoked when `revoked`.
  Uuid Row(const Uuid& tenant, bool joined = true, bool revoked = false, const std::string& role = "member",
           Uuid consortium = Uuid()) {
    // A default Time() is how a row says "not joined" or "not revoked", and a nil consortium means
    // the fixture's own. Nothing here looks for an existing row, so calling it twice for one
    // tenant gives that tenant two memberships.
    return Must(client_.ConsortiumMembership().Create()
                    .SetJoinedAt(joined ? Time::Now() : Time())
                    .SetRevokedAt(revoked ? Time::Now() : Time())
                    .SetRole(role)
                    .SetConsortiumID(consortium.IsNil() ? consortium_ : consortium)
                    .SetTenantID(tenant)
                    .Save(ctx_))->ID;
  }
  // The Federation holds plain pointers into the fixture and must not outlive it. The broker is
  // left unset, which keeps relaying off until a test fills it in. Each call returns a fresh
  // struct, so a test can swap out keys or relay without touching the next caller's.
  Federation Fed() {
    Federation f;
    f.db = &client_;
    f.keys = &keys_;
    f.ledger = &ledger_;
    f.relay = &relay_;
    f.http = &http_;
    return f;
  }

  Uuid consortium_;
  FakeKeys keys_;
  FakeLedger ledger_;
  // The listed recipient is one the relay has no key for. The relay test creates a tenant under
  // this very ID, so the two strings must stay equal.
  FakeRelay relay_{{"00000000-0000-4000-8000-00000000dead"}};
  net::HttpClient http_;
};

// A row counts when it is joined and not revoked; ownership asks for the owner role on top of
// that. The tenants below cover each way of falling short.
TEST_P(ConsortiumStore, MembershipCountsOnlyJoinedUnrevokedRows) {
  const Uuid owner = Tenant("owner"), member = Tenant("member"), pending = Tenant("pending"),
             revoked = Tenant("revoked"), twice = Tenant("twice"), none = Tenant("none");
  Row(owner, true, false, "owner");
  Row(member);
  // The ID is kept because this same row is approved at the end of the test.
  const Uuid request = Row(pending, false);
  // Carries the owner role on purpose: the role must grant nothing once the row is revoked.
  Row(revoked, true, true, "owner");
  // Two active rows for the same pair are allowed by the schema, so the checks must accept more
  // than one match instead of asking for exactly one.
  Row(twice);
  Row(twice);
  const Uuid other = Must(client_.Consortium().Create().SetName("o").SetSlug("o").SetDescription("").Save(ctx_))->ID;
  Row(twice, true, false, "member", other);

  struct Case {
    Uuid tenant;
    bool member, owner;
  };
  for (const Case& tc : {Case{owner, true, true}, Case{member, true, false}, Case{pending, false, false},
                         Case{revoked, false, false}, Case{twice, true, false}, Case{none, false, false}}) {
    EXPECT_EQ(Must(CheckMembership(ctx_, client_, consortium_, tc.tenant)), tc.member);
    EXPECT_EQ(Must(CheckOwnership(ctx_, client_, consortium_, tc.tenant)), tc.owner);
  }
  // This tenant has three active rows, two in consortium_ and one in the other.
  // ActiveConsortiumIDs folds them into 2 distinct IDs, while ActiveConsortiumIDsForTenant returns
  // one ID per row, 3 in all, with consortium_ twice. A caller of the latter must expect
  // duplicates.
  EXPECT_EQ(Must(ActiveConsortiumIDs(ctx_, client_, twice)).size(), 2u);
  auto rows = Must(ActiveConsortiumIDsForTenant(ctx_, client_, twice));
  EXPECT_EQ(std::count(rows.begin(), rows.end(), consortium_), 2);
  EXPECT_EQ(rows.size(), 3u);
  // Having no active membership is an ordinary empty answer, not an error; Must would fail the
  // test on an error.
  EXPECT_TRUE(Must(ActiveConsortiumIDs(ctx_, client_, pending)).empty());
  EXPECT_TRUE(Must(ActiveConsortiumIDsForTenant(ctx_, client_, none)).empty());

  // Approving the request makes the same row count at once.
  Must(client_.ConsortiumMembership().UpdateOneID(request).SetJoinedAt(Time::Now()).Save(ctx_));
  // The same check answered false for this tenant earlier in the test, so it has to read the row
  // anew and not remember an answer.
  EXPECT_TRUE(Must(CheckMembership(ctx_, client_, consortium_, pending)));
}

// IsCallerClusterOwner takes either kind of ID in the same parameter: that of a Cluster record,
// which belongs to its tenant, or that of a graph node tied to a user group by a ClusterOwnership
// row.
TEST_P(ConsortiumStore, ClusterOwnerByRecordOrByOwningGroup) {
  const Uuid mine = Tenant("mine"), theirs = Tenant("theirs");
  const Uuid record = Must(client_.Cluster().Create().SetName("r").SetRisk("").SetResourceLevel("").SetCategorization("").SetDestructive(false).SetAliases(nlohmann::json::array()).SetMotivations(nlohmann::json::array()).SetDescription("").SetTenantID(mine).Save(ctx_))->ID;
  // This ID has no Cluster record behind it, so a yes for it cannot come from the record lookup.
  const Uuid node = Must(client_.GraphNode().Create().SetTypeName("cluster").SetOrgID(theirs).Save(ctx_))->ID;
  // The group below is created with an admin's ID, so the user has to be inserted first.
  const Uuid admin = Must(client_.User().Create().SetEmail("a@x").SetUsername("a").SetFirstName("A").SetLastName("A")
                              .SetPassword("h").SetEnabled(true).SetSessionExpire(Time::Now()).SetTenantID(theirs)
                              .Save(ctx_))->ID;
  const Uuid group = Must(client_.UserGroup().Create().SetName("g").SetTenantID(theirs).SetAdminID(admin).Save(ctx_))->ID;
  Must(client_.ClusterOwnership().Create().SetClusterID(node).SetOwnerGroupID(group).Save(ctx_));
  // Each ID is asked about by both tenants. The refusals come back as a plain false, which Must
  // unwraps, so not being the owner is no error.
  EXPECT_TRUE(Must(IsCallerClusterOwner(ctx_, client_, record, mine)));
  EXPECT_FALSE(Must(IsCallerClusterOwner(ctx_, client_, record, theirs)));
  EXPECT_TRUE(Must(IsCallerClusterOwner(ctx_, client_, node, theirs)));
  EXPECT_FALSE(Must(IsCallerClusterOwner(ctx_, client_, node, mine)));
}

TEST_P(ConsortiumStore, EventsGoToTheConsortiumsLedgerUnderTypeSenderAndId) {
  const Uuid sender = Tenant("s");
  // Without keys nothing can be signed. AppendSigned then reports success with an empty optional
  // and writes nothing, so callers must test has_value() before using the event.
  Federation none = Fed();
  none.keys = &federation::NoKeys();
  auto nothing = AppendSigned(ctx_, none, kGenesis, ToJSON(GenesisPayload{"c", "c", "", sender.String()}), true, "",
                              consortium_, sender);
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->has_value());
  EXPECT_TRUE(ledger_.Entries().empty());

  // A share before the database exists is not kept; the failure is counted.
  const uint64_t failures = metrics::FollowUpFailures("consortium_ledger");
  auto early = AppendSigned(ctx_, Fed(), kLeave, ToJSON(LeavePayload{sender, ""}), false, "", consortium_, sender);
  // The event is returned although the ledger did not keep it. A caller must not read a returned
  // event as proof that it was stored.
  ASSERT_TRUE(early.ok() && early->has_value());
  EXPECT_TRUE(ledger_.Entries().empty());
  EXPECT_EQ(metrics::FollowUpFailures("consortium_ledger"), failures + 1);

  auto genesis = AppendSigned(ctx_, Fed(), kGenesis, ToJSON(GenesisPayload{"c", "c", "", sender.String()}), true, "",
                              consortium_, sender);
  ASSERT_TRUE(genesis.ok() && genesis->has_value()) << genesis.error().Message();
  const auto& ev = (*genesis)->event;
  auto entries = ledger_.Entries();
  ASSERT_EQ(entries.size(), 1u);
  // The key is built as type, sender and event ID joined by colons. The fresh event ID is what
  // keeps two events of the same type and sender apart.
  EXPECT_EQ(entries[0].key, "genesis:" + sender.String() + ":" + ev.event_id.String());
  EXPECT_EQ(entries[0].consortium, consortium_);
  // The ledger holds exactly the encoding of the returned event, so a reader can decode and verify
  // the entry by itself.
  EXPECT_EQ(entries[0].value, EncodeSignedEvent(**genesis).value());
  auto stored = DecodeSignedEvent(entries[0].value);
  ASSERT_TRUE(stored.ok());
  // Verify returns an Error, which is false when the signature holds; EXPECT_FALSE is the success
  // case here.
  EXPECT_FALSE(Verify(*stored));

  // The payload parameter is a Result, so a serialization failure travels into AppendSigned and
  // comes out with its prefix. Unlike a ledger failure, this one is returned to the caller.
  auto failed_payload = AppendSigned(ctx_, Fed(), kShare, Result<std::string>(NewError("json: unsupported value")),
                                     false, "", consortium_, sender);
  ASSERT_FALSE(failed_payload.ok());
  EXPECT_EQ(failed_payload.error().Message(), "build event: marshal payload: json: unsupported value");
}

TEST_P(ConsortiumStore, RemovalsCarryTheBrokersCosignatureWhenItAnswers) {
  const Uuid sender = Tenant("s");
  // The entries are read with back() below, which needs at least one stored entry, so the database
  // must exist before the first append.
  Must(ledger_.CreateDatabase(ctx_, consortium_));
  nq::testing::FakeServer broker;
  broker.On("POST", "/pki/cosign", {200, R"({"broker_signature":"b-sig"})"});
  auto cosigned = AppendSigned(ctx_, Fed(), kRemoval, ToJSON(RemovalPayload{sender, Uuid::New(), ""}), false,
                               broker.Base(), consortium_, sender);
  ASSERT_TRUE(cosigned.ok() && cosigned->has_value());
  EXPECT_EQ((*cosigned)->broker_signature, "b-sig");
  auto seen = broker.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].content_type, "application/json");
  // An empty broker signature is left out of the JSON altogether instead of being sent as "". The
  // broker therefore gets the event as the sender signed it, and it verifies in that form.
  EXPECT_THAT(seen[0].body, Not(HasSubstr("broker_signature")));
  EXPECT_FALSE(Verify(DecodeSignedEvent(seen[0].body).value()));
  // The signature is added as the last key of the stored object, hence the leading comma and the
  // closing brace in the expected text.
  EXPECT_THAT(ledger_.Entries().back().value, HasSubstr(R"(,"broker_signature":"b-sig"})"));

  // An unreachable broker: stored all the same, without the key.
  auto alone = AppendSigned(ctx_, Fed(), kDissolution, ToJSON(DissolutionPayload{Uuid::New(), ""}), false,
                            "http://127.0.0.1:1", consortium_, sender);
  ASSERT_TRUE(alone.ok() && alone->has_value());
  EXPECT_THAT(ledger_.Entries().back().value, Not(HasSubstr("broker_signature")));
  // The cosigned removal is still in the ledger, so the key confirms that back() is the
  // dissolution just appended.
  EXPECT_THAT(ledger_.Entries().back().key, StartsWith("dissolution:"));

  // Works on a copy with the field cleared, so that the loop can show that no failing reply leaves
  // a signature behind.
  SignedEvent s = **alone;
  s.broker_signature.clear();
  // Three ways a broker that does answer can still fail: a status other than 200, a 200 with an
  // empty signature, and a 200 whose body is not JSON. Only the start of the message is compared,
  // because the parse error goes on with details of its own.
  for (const auto& [status, body, want] :
       std::vector<std::tuple<int, std::string, std::string>>{{500, "down for maintenance", "broker cosign returned 500: down for maintenance"},
                                                              {200, R"({"broker_signature":""})", "broker returned empty signature"},
                                                              {200, "not json", "parse broker cosign response: "}}) {
    // Setting the same route again replaces its reply, so one server serves every case.
    broker.On("POST", "/pki/cosign", {status, body});
    Error e = RequestBrokerCosign(ctx_, http_, broker.Base(), &s);
    EXPECT_THAT(e.Message(), StartsWith(want));
    EXPECT_TRUE(s.broker_signature.empty());
  }
  // A missing URL and a null event each get an error of their own, with no reply from the broker
  // needed.
  EXPECT_EQ(RequestBrokerCosign(ctx_, http_, "", &s).Message(), "broker URL is empty");
  EXPECT_EQ(RequestBrokerCosign(ctx_, http_, broker.Base(), nullptr).Message(), "nil signed event");
}

TEST_P(ConsortiumStore, RelayReachesOtherActiveMembersAndRetriesWhatCouldNotGo) {
  const Uuid sender = Tenant("sender"), a = Tenant("a"), b = Tenant("b"), pending = Tenant("pending"),
             gone = Tenant("gone"), down = Tenant("down");
  // Takes the ID that relay_ was built with, which makes this tenant the recipient without a key.
  const Uuid keyless = Must(client_.Tenant().Create().SetID(Uuid::MustParse("00000000-0000-4000-8000-00000000dead"))
                                .SetName("keyless").Save(ctx_))->ID;
  Row(sender, true, false, "owner");
  Row(a);
  Row(b);
  Row(keyless);
  Row(down);
  // The pending and the revoked tenant must get neither an envelope nor a delivery row; they are
  // not counted as skipped either.
  Row(pending, false);
  Row(gone, true, true);
  const Uuid subject = Uuid::New();
  // Relays the same subject and payload each time, so the runs differ only in the Federation
  // passed in.
  const auto relay = [&](const Federation& f) {
    return RelayThroughOutbox(ctx_, f, kDeliveryRetraction, consortium_, sender, subject, R"({"type":"x"})");
  };
  // Federation off: nothing is queued or sent.
  EXPECT_EQ(relay(Fed()).sent, 0);
  // A broker address alone does not switch relaying on: with NoRelay in place the outcome is the
  // same as with no broker at all.
  Federation inert = Fed();
  inert.broker = "http://broker";
  inert.relay = &federation::NoRelay();
  const RelayCounts none = relay(inert);
  EXPECT_EQ(none.sent + none.skipped, 0);
  EXPECT_TRUE(relay_.SentEnvelopes().empty());
  // With federation off no row may be queued, or it would be waiting to go out once federation is
  // switched on.
  EXPECT_EQ(Must(client_.PeerDelivery().Query().Count(ctx_)), 0);

  Federation fed = Fed();
  fed.broker = "http://broker";
  relay_.SetDown(down.String(), true);
  const RelayCounts n = relay(fed);
  // Four active members besides the sender are addressed: a and b are sent to, keyless and down
  // are skipped. That gives 2 and 2.
  EXPECT_EQ(n.sent, 2);
  EXPECT_EQ(n.skipped, 2);
  std::set<std::string> to;
  for (const auto& e : relay_.SentEnvelopes()) {
    to.insert(e.recipient);
    EXPECT_EQ(e.sender, sender.String());
    EXPECT_EQ(e.consortium, consortium_.String());
    EXPECT_EQ(e.sealed, R"(sealed:{"type":"x"})");
  }
  EXPECT_EQ(to, (std::set<std::string>{a.String(), b.String()}));
  // Only() demands exactly one row per recipient, so a duplicate delivery would fail here. The
  // result reads as state and attempts, such as "waiting/1".
  const auto state = [&](const Uuid& recipient) {
    auto row = Must(client_.PeerDelivery().Query().Where(data::peerdelivery::RecipientTenantID.EQ(recipient)).Only(ctx_));
    EXPECT_EQ(row->Kind, kDeliveryRetraction);
    EXPECT_EQ(row->SubjectID, subject);
    return row->DeliveryState.String() + "/" + std::to_string(row->Attempts);
  };
  // Attempts counts failed tries: a delivery that succeeds at first go stays at 0.
  EXPECT_EQ(state(a), "delivered/0");
  // A recipient the broker has no key for fails the same way again: given up
  // at once. An outage is tried again by the delivery task once it is over.
  EXPECT_EQ(state(keyless), "failed/1");
  EXPECT_EQ(state(down), "waiting/1");
  relay_.SetDown(down.String(), false);
  // Brings the retry forward to now, so the pass below picks the row up without the test having to
  // wait.
  ASSERT_EQ(Must(client_.PeerDelivery()
                     .Update()
                     .Where(data::peerdelivery::RecipientTenantID.EQ(down))
                     .SetDueAt(Time::Now())
                     .Save(ctx_)),
            1);
  const PeerOutbox outbox;
  // One delivery goes out, the one to down. The keyless row is in state failed and is not tried
  // again, so the relay ends with 3 envelopes: a, b and down.
  EXPECT_EQ(Must(outbox.Pass(ctx_, fed)), 1);
  // The count stays at the one earlier failure; the successful retry does not add to it.
  EXPECT_EQ(state(down), "delivered/1");
  EXPECT_EQ(relay_.SentEnvelopes().size(), 3u);
}

TEST_P(ConsortiumStore, LeavingUnlinksTheTenantsInsightsAndDeletesItsRow) {
  const Uuid owner = Tenant("owner"), leaver = Tenant("leaver"), stranger = Tenant("stranger");
  Row(owner, true, false, "owner");
  Row(leaver);
  const Uuid other = Must(client_.Consortium().Create().SetName("o").SetSlug("o").SetDescription("").Save(ctx_))->ID;
  auto insight = [&](const Uuid& tenant, const Uuid& consortium) {
    return Must(client_.Insight().Create().SetTitle("t").SetReport("r").SetTenantID(tenant).SetConsortiumID(consortium)
                    .Save(ctx_))->ID;
  };
  // Three insights should be unlinked. The two after them must keep their link: one is the
  // leaver's but in another consortium, the other is in this consortium but the owner's.
  for (int i = 0; i < 3; ++i) insight(leaver, consortium_);
  const Uuid elsewhere = insight(leaver, other);
  const Uuid owners = insight(owner, consortium_);

  // The refusal has to come before any change, which the owner's insight, still linked, shows.
  auto refused = Leave(ctx_, Fed(), "", consortium_, owner, Uuid());
  EXPECT_TRUE(refused.error().Is(ErrOwnerCannotLeave()));
  EXPECT_TRUE(Must(client_.Insight().Get(ctx_, owners))->FkInsightConsortium().has_value());
  EXPECT_TRUE(Leave(ctx_, Fed(), "", consortium_, stranger, Uuid()).error().Is(ErrNotActiveMember()));

  // Needed for the leave event to be kept. The refused calls above ran before it.
  Must(ledger_.CreateDatabase(ctx_, consortium_));
  auto left = Leave(ctx_, Fed(), "moving on", consortium_, leaver, Uuid());
  ASSERT_TRUE(left.ok()) << left.error().Message();
  // Counts the leaver's insights in this consortium only: 3, not the 4 it has in all.
  EXPECT_EQ(left->insights_revoked, 3);
  EXPECT_FALSE(Must(CheckMembership(ctx_, client_, consortium_, leaver)));
  EXPECT_EQ(Must(client_.Insight().Get(ctx_, elsewhere))->FkInsightConsortium(), other);
  EXPECT_TRUE(Must(client_.Insight().Get(ctx_, owners))->FkInsightConsortium().has_value());
  // The leave event names the tenant and the reason.
  auto entries = ledger_.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(entries[0].key, StartsWith("leave:" + leaver.String() + ":"));
  EXPECT_THAT(entries[0].value, HasSubstr(R"("payload":{"tenant_id":")" + leaver.String() + R"(","reason":"moving on"})"));
  // The row is gone, so leaving again is answered like a stranger's call and not as a silent
  // success.
  EXPECT_TRUE(Leave(ctx_, Fed(), "", consortium_, leaver, Uuid()).error().Is(ErrNotActiveMember()));
}

TEST_P(ConsortiumStore, PeersPublicationsBecomeFederatedRowsOnlyFromActiveMembers) {
  const Uuid local = Tenant("local"), peer = Tenant("peer"), pending = Tenant("pending");
  Row(local, true, false, "owner");
  Row(peer);
  Row(pending, false);
  SchemaPublishedPayload p;
  p.consortium_id = consortium_;
  p.origin_tenant_id = peer;
  p.origin_tenant_name = "Peer Org";
  p.remote_version_id = Uuid::New();
  p.schema_name = "0.1.0";
  // "hbi" is a base type that a peer may not define. The definitions are wrong in every refused
  // case below, yet only the last is refused for them, so the checks on sender, origin, IDs and
  // consortium must come first.
  p.type_definitions = nlohmann::json::parse(R"({"nodes":[{"name":"widget","properties":[]},{"name":"hbi"}]})");

  // Each case alters its own copy of p, so changes do not add up. The order of checks shows here
  // too: the pending sender is also not the origin, but hears about membership, and a random
  // consortium is reported as unknown before the peer's missing membership in it.
  struct Case {
    const char* what;
    Uuid sender;
    std::function<void(SchemaPublishedPayload&)> change;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"pending sender", pending, [](SchemaPublishedPayload&) {},
       "sender " + pending.String() + " is not a member of consortium " + consortium_.String()},
      {"other origin", peer, [&](SchemaPublishedPayload& x) { x.origin_tenant_id = local; },
       "schema publication names origin tenant " + local.String() + " but was sent by " + peer.String()},
      {"no version", peer, [](SchemaPublishedPayload& x) { x.remote_version_id = Uuid(); },
       "schema publication missing consortium_id or remote_version_id"},
      {"unknown consortium", peer, [](SchemaPublishedPayload& x) { x.consortium_id = Uuid::New(); }, "unknown consortium "},
      {"base type", peer, [](SchemaPublishedPayload&) {}, "invalid type definitions from peer: "},
  };
  for (const Case& tc : refused) {
    SchemaPublishedPayload x = p;
    tc.change(x);
    EXPECT_THAT(ReceiveSchemaPublication(ctx_, client_, tc.sender, x).Message(), StartsWith(tc.error)) << tc.what;
  }
  // A refused publication must leave no row behind, not even a partial one.
  EXPECT_EQ(Must(client_.ConsortiumGraphSchema().Query().Count(ctx_)), 0);

  p.type_definitions = nlohmann::json::parse(R"({"nodes":[{"name":"widget","properties":[]}]})");
  Must(ReceiveSchemaPublication(ctx_, client_, peer, p));
  // The Org edge is filled only because the query asks for it through With; the checks below
  // depend on that.
  auto row = Must(client_.ConsortiumGraphSchema().Query().With(data::consortiumgraphschema::Org).Only(ctx_));
  EXPECT_EQ(row->Origin, data::consortiumgraphschema::OriginFederated);
  ASSERT_TRUE(row->Edges.Org);
  EXPECT_EQ(row->Edges.Org->ID, peer);
  // Redelivered (from another consortium too): the same row, updated.
  const Uuid other = Must(client_.Consortium().Create().SetName("o").SetSlug("o").SetDescription("").Save(ctx_))->ID;
  // The sender must be an active member of the consortium named in the publication, so without
  // this row the second delivery would be refused.
  Row(peer, true, false, "member", other);
  SchemaPublishedPayload again = p;
  again.consortium_id = other;
  again.schema_name = "0.1.1";
  // Null definitions are accepted and stored as an empty object, so readers of the row find an
  // object either way.
  again.type_definitions = nullptr;
  Must(ReceiveSchemaPublication(ctx_, client_, peer, again));
  auto rows = Must(client_.ConsortiumGraphSchema().Query().All(ctx_));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->SchemaName, "0.1.1");
  EXPECT_EQ(rows[0]->TypeDefinitions, nlohmann::json::object());
  // The update takes the new name and definitions but leaves the row in the consortium where it
  // first arrived.
  EXPECT_EQ(rows[0]->FkConsortiumGraphSchemas(), consortium_);

  // Imported: named after the remote version, from the row's own definitions.
  Must(ReceiveSchemaPublication(ctx_, client_, peer, p));
  auto draft = ImportConsortiumSchema(ctx_, client_, rows[0]->ID, consortium_, local, Uuid());
  ASSERT_TRUE(draft.ok()) << draft.error().Message();
  EXPECT_EQ((*draft)->Version, "imported-" + p.remote_version_id.String().substr(0, 8));
  EXPECT_EQ((*draft)->TypeDefinitions, p.type_definitions);
  // The importing tenant must be an active member; a pending request is not enough.
  EXPECT_TRUE(ImportConsortiumSchema(ctx_, client_, rows[0]->ID, consortium_, pending, Uuid()).error().Is(ErrNotMember()));
}

TEST(StripBaseTypes, DropsTheFourNodesTheTwoEdgesAndWhatIsNoObject) {
  using nlohmann::json;
  // Of seven nodes two remain: "x", and the object without a name, which matches no base type. The
  // number 3 goes because it is not an object. Keys other than nodes and edges pass through
  // untouched.
  EXPECT_EQ(StripBaseTypes(json::parse(R"({"nodes":[{"name":"cluster"},{"name":"x"},3,{"name":"hbi"},{"name":"nbi"},)"
                                       R"({"name":"campaign"},{"noname":1}],"edges":[{"name":"forms"},)"
                                       R"({"name":"comprises"},{"name":"uses"}],"other":1})")),
            json::parse(R"({"nodes":[{"name":"x"},{"noname":1}],"edges":[{"name":"uses"}],"other":1})"));
  // A list that loses its last entry stays as an empty array, and an "edges" that is not an array
  // is left as it is.
  EXPECT_EQ(StripBaseTypes(json::parse(R"({"nodes":[{"name":"hbi"}],"edges":{}})")),
            json::parse(R"({"nodes":[],"edges":{}})"));
  EXPECT_TRUE(StripBaseTypes(json()).is_null());
}

// TEST_P bodies run only once instantiated, and this does it for each backend. StripBaseTypes is a
// plain TEST and needs no database.
NQ_DATA_BACKENDS(ConsortiumStore);

}  // namespace
}  // namespace nq::consortium
