// Envelope ingestion and the receivers of peer consortium messages, on both
// databases: envelopes sealed here to the installation's key, events signed
// by a peer key that the local key history confirms.
#include "consortium/event.h"
#include "consortium/fakes.h"
#include "consortium/ingest.h"
#include "consortium/peer_message.h"
#include "consortium/reshare.h"
#include "data/data_fixture.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_graph_schema.h"
#include "data/gen/consortium_invite.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/graph_node.h"
#include "data/gen/received_event.h"
#include "data/gen/tenant.h"
#include "data/gen/tenant_key.h"
#include "data/gen/user.h"
#include "federation/envelope.h"
#include "federation/instance.h"
#include "federation/keyfiles.h"
#include "federation/statements.h"
#include "federation/tenantkeys.h"
#include "support/broker_suite.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nq {
namespace {

using data::testing::DataTest;
namespace gn = data::graphnode;

// The tests seal a payload into an envelope, pass it to IngestEnvelope and then check the returned
// error, the database rows and the in-memory ledger. A Peer is a sending tenant with its own
// signing key, and the Ingest fixture makes one that is a member with a confirmed key, next to the
// installation's primary tenant. Ingest covers signed events, IngestKeyEnds adds a fake broker
// whose key history ends keys, and Receive covers messages that carry their own signature instead
// of an event. An Error converts to true when it holds a failure, so EXPECT_FALSE on a delivery
// means it was accepted.
struct Peer {
  std::shared_ptr<const fedcrypto::Ed25519Key> key = fedcrypto::Ed25519Key::Generate().value();
  // Rebuilt from the seed of key, so both objects are the same key pair: signer signs events and
  // messages, key signs rotation statements. Members are initialised in declaration order, so key
  // must stay declared above signer.
  std::shared_ptr<const ed25519::PrivateKey> signer = ed25519::PrivateKey::FromSeed(key->Seed()).value();
  Uuid tenant = Uuid::New();
  // This text is the form in which the key history takes and returns keys, so tests compare it
  // directly with tenantkeys::Current.
  std::string Pem() const { return identity::EncodePubKeyPEM(fedcrypto::View(key->Public())).value(); }
};

class Ingest : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function. Without this
    // check the lines below would go on to use a database that may not be there.
    if (HasFatalFailure() || IsSkipped()) return;
    id_.SetEncryptionKey(fedcrypto::X25519Key::Generate().value());
    id_.SetSigningKey(fedcrypto::Ed25519Key::Generate().value());
    primary_ = Must(client_.Tenant().Create().SetName("home").Save(ctx_))->ID;
    id_.SetTenant(primary_);
    consortium_ = Must(client_.Consortium().Create().SetName("c").SetSlug("c").SetDescription("").Save(ctx_))->ID;
    Member(primary_, Time::Now());
    Must(client_.Tenant().Create().SetID(peer_.tenant).SetName("peer").Save(ctx_));
    Member(peer_.tenant, Time::Now());
    // The key is active from an hour ago (3600 times 1000000000 nanoseconds), so an event stamped
    // now falls well inside its time. A failure here is fatal and leaves deps_ unfilled, which is
    // why derived fixtures check HasFatalFailure after calling this SetUp.
    ASSERT_FALSE(tenantkeys::BootstrapRow(ctx_, client_, peer_.tenant.String(), "signing", peer_.Pem(),
                                          Time::Now().Add(-3600LL * 1000000000)));
    // deps_ holds pointers to the fixture's members, so a later change, such as a new encryption
    // key in id_, is seen by the next delivery without filling deps_ again.
    deps_.db = &client_;
    deps_.identity = &id_;
    deps_.ledger = &ledger_;
  }

  // A zero joined time makes the row a pending join request, which counts as no membership. The
  // zero revoked time means the membership has not ended.
  void Member(const Uuid& tenant, const Time& joined, const std::string& role = "member") {
    Must(client_.ConsortiumMembership().Create().SetConsortiumID(consortium_).SetTenantID(tenant).SetRole(role)
             .SetJoinedAt(joined).SetRevokedAt(Time()).Save(ctx_));
  }

  // Seals to the encryption key that id_ holds at the moment of the call. The sender is a plain
  // field that no signature covers, so a test can put any text there, even one that is no tenant
  // id.
  relay::Envelope Seal(const std::string& payload, const std::string& sender) {
    relay::Envelope env;
    // Each envelope gets a new id, so when a test delivers the same event twice, the repeat can be
    // known by the event and not by the envelope.
    env.id = Uuid::New().String();
    env.sender_tenant_id = sender;
    env.recipient_tenant_id = primary_.String();
    env.ciphertext = consortium::Base64(relay::EncryptPayload(id_.EncryptionKey()->Public(), payload).value());
    return env;
  }

  // Signs with p's key, whatever sender says: giving another tenant yields an event that names one
  // tenant and is signed by another. Both overrides are in place before Sign, so the signature
  // covers them.
  consortium::SignedEvent Signed(const std::string& type, const std::string& payload, const Peer& p,
                                 std::optional<Uuid> sender = std::nullopt, std::optional<Uuid> event_id = std::nullopt) {
    auto ev = consortium::NewEvent(type, payload, consortium_, sender.value_or(p.tenant)).value();
    if (event_id) ev.event_id = *event_id;
    return consortium::Sign(ev, *p.signer).value();
  }
  std::string Text(const consortium::SignedEvent& s) { return consortium::EncodeSignedEvent(s).value(); }

  Error Deliver(const std::string& payload, const std::string& sender) {
    return consortium::IngestEnvelope(ctx_, deps_, Seal(payload, sender));
  }
  // The envelope's sender is p itself. To make the envelope and the event disagree, call Deliver
  // with another tenant.
  Error DeliverEvent(const consortium::SignedEvent& s, const Peer& p) { return Deliver(Text(s), p.tenant.String()); }

  // The properties carry a share_event_id of their own, which ingestion must replace with the id
  // of the signed event. An empty tlp is sent as an empty string, not left out.
  static std::string Share(const Uuid& node, const std::string& tlp, const std::string& status = "active",
                           const std::string& value = "198.51.100.7") {
    nlohmann::ordered_json j = {{"node_type_name", "hbi"}, {"node_id", node.String()},
                                {"properties", {{"value", value}, {"share_event_id", "payload's own"}}},
                                {"semantic_label", "c2"}, {"tlp", tlp}, {"status", status}};
    return j.dump();
  }
  // Archived nodes are included, as there is no filter on that state. A retracted node therefore
  // still counts in the size that tests compare.
  std::vector<std::shared_ptr<data::GraphNode>> Nodes() {
    return Must(client_.GraphNode().Query().Where(gn::Org.HasWith({data::tenant::ID(primary_)})).All(ctx_));
  }

  federation::InstanceIdentity id_;
  Uuid primary_, consortium_;
  Peer peer_;
  // The tests never call CreateDatabase on it. Since Append refuses an unknown consortium, a
  // recorded entry also shows that ingestion created the database first.
  consortium::testing::FakeLedger ledger_;
  consortium::IngestDeps deps_;
};

// Two outcomes are kept apart: an envelope that cannot be opened, or is not addressed to us,
// returns an error, while one that opens to something of no use is dropped and reported as
// success.
TEST_P(Ingest, DispatchOfWhatCannotBeApplied) {
  relay::Envelope bad = Seal("{}", peer_.tenant.String());
  bad.ciphertext = "not base64!";
  EXPECT_EQ(consortium::IngestEnvelope(ctx_, deps_, bad).Message().rfind("decode ciphertext: ", 0), 0u);

  // Sealed to an earlier key of ours.
  relay::Envelope old = Seal("{}", peer_.tenant.String());
  // The key is replaced after sealing, so the old envelope no longer opens. The envelopes sealed
  // further down use the new key and do open.
  id_.SetEncryptionKey(fedcrypto::X25519Key::Generate().value());
  EXPECT_EQ(consortium::IngestEnvelope(ctx_, deps_, old).Message().rfind("decrypt: ", 0), 0u);

  // Listed in our inbox but addressed to another tenant.
  relay::Envelope elsewhere = Seal(Text(Signed(consortium::kShare, Share(Uuid::New(), "green"), peer_)), peer_.tenant.String());
  elsewhere.recipient_tenant_id = peer_.tenant.String();
  EXPECT_EQ(consortium::IngestEnvelope(ctx_, deps_, elsewhere).Message(),
            "the envelope is addressed to tenant \"" + peer_.tenant.String() + "\", not to tenant " + primary_.String());
  elsewhere.recipient_tenant_id = "";
  EXPECT_TRUE(consortium::IngestEnvelope(ctx_, deps_, elsewhere));
  relay::Envelope upper = Seal("{}", peer_.tenant.String());
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& ch : upper.recipient_tenant_id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(consortium::IngestEnvelope(ctx_, deps_, upper)) << "tenant ids compare in any letter case";

  // Dropped and counted as ingested: not JSON, unknown type, an unsigned share.
  for (const char* payload : {"not json", R"({"type":"something_else"})",
                              R"({"node_type_name":"ipv4-addr","properties":{"value":"x"}})",
                              R"({"signature":"","event":{"type":"share"}})"}) {
    EXPECT_FALSE(Deliver(payload, peer_.tenant.String())) << payload;
  }
  EXPECT_TRUE(Nodes().empty());
  EXPECT_TRUE(ledger_.Entries().empty());
}

TEST_P(Ingest, ShareMaterialisesOnceAndRetractionArchives) {
  const Uuid node = Uuid::New();
  auto share = Signed(consortium::kShare, Share(node, ""), peer_);
  ASSERT_FALSE(DeliverEvent(share, peer_));
  auto nodes = Nodes();
  ASSERT_EQ(nodes.size(), 1u);
  // n refers to the node held by nodes, so it must not be used after nodes is assigned again
  // further down.
  const auto& n = *nodes[0];
  EXPECT_EQ(n.TypeName, "hbi");
  EXPECT_EQ(n.TLP, "white") << "an empty TLP is white";
  EXPECT_EQ(n.SourceSystem, gn::SourceSystemRelayIngest);
  EXPECT_EQ(n.SemanticLabel, "c2");
  EXPECT_EQ(n.FkGraphNodeConsortium(), std::optional<Uuid>(consortium_));
  EXPECT_EQ(n.Properties["value"], "198.51.100.7");
  EXPECT_EQ(n.Properties["share_event_id"], share.event.event_id.String()) << "the event's id, not the payload's";
  EXPECT_EQ(n.Properties["source_consortium_id"], consortium_.String());
  EXPECT_EQ(n.Properties["source_tenant_id"], peer_.tenant.String());
  EXPECT_EQ(n.Properties["source_node_id"], node.String());
  ASSERT_EQ(ledger_.Entries().size(), 1u);
  EXPECT_EQ(ledger_.Entries()[0].key, consortium::LedgerKey(share.event));

  // The broker lists it again: nothing changes, not even the ledger.
  ASSERT_FALSE(DeliverEvent(share, peer_));
  EXPECT_EQ(Nodes().size(), 1u);
  EXPECT_EQ(ledger_.Entries().size(), 1u);

  // A later share of the same node (a new event) updates properties and TLP.
  ASSERT_FALSE(DeliverEvent(Signed(consortium::kShare, Share(node, "amber", "active", "203.0.113.9"), peer_), peer_));
  nodes = Nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->TLP, "amber");
  EXPECT_EQ(nodes[0]->Properties["value"], "203.0.113.9");
  EXPECT_FALSE(nodes[0]->Archived);

  // Another sender's retraction of the same node id finds nothing of ours.
  Peer other;
  // The other tenant gets a row, a membership and a confirmed key, so its retraction is accepted
  // as an event. Without these it would be refused earlier, and the test would not show that a
  // node is matched by its sender as well as by its id.
  Must(client_.Tenant().Create().SetID(other.tenant).SetName("other").Save(ctx_));
  Member(other.tenant, Time::Now());
  ASSERT_FALSE(tenantkeys::BootstrapRow(ctx_, client_, other.tenant.String(), "signing", other.Pem(),
                                        Time::Now().Add(-3600LL * 1000000000)));
  ASSERT_FALSE(DeliverEvent(Signed(consortium::kShare, Share(node, "amber", "retracted"), other), other));
  EXPECT_FALSE(Nodes()[0]->Archived);

  // The sender's retraction (a new event id) archives it.
  ASSERT_FALSE(DeliverEvent(Signed(consortium::kShare, Share(node, "amber", "retracted"), peer_), peer_));
  nodes = Nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_TRUE(nodes[0]->Archived);
  EXPECT_EQ(nodes[0]->Status, "retracted");

  // A retraction of a node never seen creates nothing; a TLP outside the four
  // levels fails materialising while the event stays in the ledger.
  ASSERT_FALSE(DeliverEvent(Signed(consortium::kShare, Share(Uuid::New(), "", "retracted"), peer_), peer_));
  // Delivery reports success although no node results, because the event was valid and has been
  // recorded.
  ASSERT_FALSE(DeliverEvent(Signed(consortium::kShare, Share(Uuid::New(), "purple"), peer_), peer_));
  EXPECT_EQ(Nodes().size(), 1u);
  // The six are the first share, its amber update, the other tenant's retraction, the peer's
  // retraction, the retraction of an unseen node and the purple share. The repeated delivery added
  // none.
  EXPECT_EQ(ledger_.Entries().size(), 6u);
}

// Each case breaks one condition and leaves the others met, so the expected message shows which
// check refused it. None may leave a node, a ledger entry or a received event behind.
TEST_P(Ingest, RefusedEventsLeaveNothing) {
  const Uuid node = Uuid::New();
  Peer stranger;  // a member, no key anywhere
  Must(client_.Tenant().Create().SetID(stranger.tenant).SetName("stranger").Save(ctx_));
  // Joined a minute ago, so the membership covers the event's time and the lack of a key is what
  // remains to refuse.
  Member(stranger.tenant, Time::Now().Add(-60LL * 1000000000));
  Peer impostor;  // a key of its own, history of another tenant's name below
  ASSERT_FALSE(tenantkeys::BootstrapRow(ctx_, client_, impostor.tenant.String(), "signing", impostor.Pem(),
                                        Time::Now().Add(-3600LL * 1000000000)));
  Must(client_.Tenant().Create().SetID(impostor.tenant).SetName("impostor").Save(ctx_));
  Member(impostor.tenant, Time::Now());
  // The consortium exists as a row but has no members, so the refusal comes from our missing
  // membership and not from a missing consortium.
  const Uuid foreign_consortium =
      Must(client_.Consortium().Create().SetName("f").SetSlug("f").SetDescription("").Save(ctx_))->ID;

  auto unknown = Signed(consortium::kShare, Share(node, ""), stranger);
  auto forged = Signed(consortium::kShare, Share(node, ""), impostor, peer_.tenant);  // names the peer as sender
  // Built just like forged; the envelope's sender tells them apart. From the impostor's tenant the
  // event's sender differs from the envelope's. From the peer's tenant those two agree, and the
  // embedded key is then found to differ from the peer's.
  auto wrong_key = Signed(consortium::kShare, Share(node, ""), impostor, peer_.tenant);
  auto not_ours = consortium::Sign(
      consortium::NewEvent(consortium::kShare, Share(node, ""), foreign_consortium, peer_.tenant).value(),
      *peer_.signer).value();
  auto tampered = Signed(consortium::kShare, Share(node, ""), peer_);
  tampered.event.payload = Share(node, "red");
  // Emptied together with the payload change, so the event given to Text holds no bytes from
  // before the change.
  tampered.signed_bytes.clear();
  // Signed now but delivered only after the table, once the memberships have been turned into
  // pending requests.
  auto pending = Signed(consortium::kShare, Share(node, ""), peer_);
  // Written in upper case, unlike the levels in the other tests, which pins that this spelling is
  // recognised as red too.
  auto red = Signed(consortium::kShare, Share(node, "RED"), peer_);
  // Changed before signing, so the signature is valid and the unknown type name is the only thing
  // wrong with the event.
  nlohmann::json odd = nlohmann::json::parse(Share(node, "green"));
  odd["node_type_name"] = "starship";
  auto unknown_type = Signed(consortium::kShare, odd.dump(), peer_);

  struct Case {
    const char* name;
    std::string payload, sender, error;
  } cases[] = {
      {"unknown signer", Text(unknown), stranger.tenant.String(),
       "no confirmed signing key for sender tenant " + stranger.tenant.String()},
      {"forged sender_id", Text(forged), impostor.tenant.String(),
       "event " + forged.event.event_id.String() + " names sender " + peer_.tenant.String() +
           " but the envelope came from tenant \"" + impostor.tenant.String() + "\""},
      {"key of another tenant", Text(wrong_key), peer_.tenant.String(),
       "sender pubkey mismatch \xE2\x80\x94 embedded differs from PKI active at " + wrong_key.event.timestamp},
      {"consortium we are not in", Text(not_ours), peer_.tenant.String(),
       "event " + not_ours.event.event_id.String() + " is for consortium " + foreign_consortium.String() +
           ", of which tenant " + primary_.String() + " is no active member"},
      {"changed after signing", Text(tampered), peer_.tenant.String(),
       "signature verification failed: signature verification failed"},
      {"TLP:RED", Text(red), peer_.tenant.String(),
       "share event " + red.event.event_id.String() + " from tenant " + peer_.tenant.String() +
           " is TLP:RED, which is never taken in from a peer"},
      {"node type we do not know", Text(unknown_type), peer_.tenant.String(),
       "share event " + unknown_type.event.event_id.String() + " from tenant " + peer_.tenant.String() +
           " is of node type \"starship\", which tenant " + primary_.String() + " does not know"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Deliver(c.payload, c.sender).Message(), c.error) << c.name;
  }
  // A pending join request of ours is no membership either.
  Must(client_.ConsortiumMembership().Update().SetJoinedAt(Time()).Save(ctx_));
  EXPECT_NE(DeliverEvent(pending, peer_).Message().find("is no active member"), std::string::npos);
  EXPECT_TRUE(Nodes().empty());
  EXPECT_TRUE(ledger_.Entries().empty());
  EXPECT_EQ(Must(client_.ReceivedEvent().Query().Count(ctx_)), 0);
}

// Who may send which event: an active member at the event's time, the owner
// for the owner's events; every refusal leaves no record, ledger entry or node.
TEST_P(Ingest, SenderRightsByEventKindAndRole) {
  // Taken once, before the events are signed. The role times lie at least an hour from it, so the
  // moments that pass while the loop runs cannot move an event across a boundary.
  const Time now = Time::Now();
  const int64_t hour = 3600LL * 1000000000;
  struct Role {
    const char* name;
    std::string role;
    Time joined, revoked;
    // These two are the expected answers, not input. A role counts by its state at the event's
    // time: joined two hours ago and revoked an hour from now is still a member, while revoked an
    // hour ago is not.
    bool member, owner;  // what the sender was at the event's time
  } roles[] = {
      {"owner", "owner", now.Add(-hour), Time(), true, true},
      {"member", "member", now.Add(-hour), Time(), true, false},
      {"left after the event", "member", now.Add(-2 * hour), now.Add(hour), true, false},
      {"owner removed after the event", "owner", now.Add(-2 * hour), now.Add(hour), true, true},
      {"pending join request", "member", Time(), Time(), false, false},
      {"revoked before the event", "owner", now.Add(-2 * hour), now.Add(-hour), false, false},
      {"joined after the event", "owner", now.Add(hour), Time(), false, false},
      {"registered, no membership", "", Time(), Time(), false, false},
  };
  struct Kind {
    const char* type;
    // This flag is also an expectation. The type "promotion" is refused even from an owner, which
    // the calculation of may below handles separately.
    bool owner_only;
  } kinds[] = {{consortium::kShare, false},   {consortium::kKeyRotation, false}, {consortium::kLeave, false},
               {consortium::kAcceptance, false}, {consortium::kGenesis, true},  {consortium::kInvite, true},
               {consortium::kRemoval, true},  {consortium::kDissolution, true}, {"promotion", true}};
  size_t applied = 0;
  for (const Role& r : roles) {
    for (const Kind& k : kinds) {
      SCOPED_TRACE(std::string(r.name) + " sends " + k.type);
      // A new tenant for every pair of role and kind, so no rows from an earlier pair can grant or
      // take away a right.
      Peer p;
      Must(client_.Tenant().Create().SetID(p.tenant).SetName("p" + p.tenant.String()).Save(ctx_));
      // The last role has an empty name and gets no membership row at all, unlike the pending one,
      // which has a row with a zero joined time.
      if (!r.role.empty()) {
        Must(client_.ConsortiumMembership().Create().SetConsortiumID(consortium_).SetTenantID(p.tenant)
                 .SetRole(r.role).SetJoinedAt(r.joined).SetRevokedAt(r.revoked).Save(ctx_));
      }
      // Active from three hours ago, before the earliest joined time of two hours ago, so the key
      // is never the reason for a refusal.
      ASSERT_FALSE(tenantkeys::BootstrapRow(ctx_, client_, p.tenant.String(), "signing", p.Pem(), now.Add(-3 * hour)));
      // One side is made a std::string because comparing two const char pointers would compare
      // addresses. The empty object is enough for the other kinds: what is tested is the right to
      // send, and the event is recorded all the same.
      const std::string payload = k.type == std::string(consortium::kShare) ? Share(Uuid::New(), "green") : "{}";
      auto ev = Signed(k.type, payload, p);
      const bool may = std::string(k.type) != "promotion" && (k.owner_only ? r.owner : r.member);
      const Error e = DeliverEvent(ev, p);
      if (may) {
        EXPECT_FALSE(e) << e.Message();
        ++applied;
      } else {
        EXPECT_EQ(e.Kind(), ErrorKind::kForbidden) << e.Message();
        EXPECT_NE(e.Message().find(ev.event.event_id.String()), std::string::npos) << e.Message();
      }
      // Compared after every pair, so a refusal that leaves something behind is reported under the
      // role and kind that caused it.
      EXPECT_EQ(ledger_.Entries().size(), applied);
      EXPECT_EQ(Must(client_.ReceivedEvent().Query().Count(ctx_)), static_cast<int64_t>(applied));
    }
  }
  EXPECT_EQ(Nodes().size(), 4u) << "the shares of the four who were members";
  // Four roles were members and may send the four open kinds, which gives 16. Two of them were
  // owners and may also send the four owner kinds, "promotion" not counted, which gives 8 more: 24
  // in all.
  EXPECT_EQ(applied, 4u * 4 + 2u * 4);
}

// On an installation that joined through the owner's approval the owner has
// no row: the approving tenant named by our own membership stands for it.
TEST_P(Ingest, TheOwnerThatApprovedUsWithoutARowOfItsOwn) {
  Peer owner;
  ASSERT_FALSE(tenantkeys::BootstrapRow(ctx_, client_, owner.tenant.String(), "signing", owner.Pem(),
                                        Time::Now().Add(-3600LL * 1000000000)));
  const auto dissolution = [&](const Peer& p) { return Signed(consortium::kDissolution, "{}", p); };
  // With a confirmed key but neither an owner row nor a note naming it, the tenant has no standing
  // yet.
  EXPECT_EQ(DeliverEvent(dissolution(owner), owner).Kind(), ErrorKind::kForbidden);
  // The note of our own membership holds the approving tenant's id. From here on that tenant may
  // send owner events and shares, though it has no membership row itself.
  Must(client_.ConsortiumMembership().Update().Where(data::consortiummembership::Tenant.HasWith({data::tenant::ID(primary_)}))
           .SetNote(owner.tenant.String()).Save(ctx_));
  EXPECT_FALSE(DeliverEvent(dissolution(owner), owner));
  EXPECT_FALSE(DeliverEvent(Signed(consortium::kShare, Share(Uuid::New(), "green"), owner), owner));
  // Once an owner row is kept here, the rows decide.
  Member(primary_, Time::Now(), "owner");
  // The note is still in place but no longer counts. The same kind of event that was accepted
  // above is now refused.
  EXPECT_EQ(DeliverEvent(dissolution(owner), owner).Kind(), ErrorKind::kForbidden);
}

// An event id stands for one content. The same event delivered again is accepted without effect,
// as the materialising test shows, but a validly signed event with different content under that id
// is refused and the first one stays.
TEST_P(Ingest, OtherBytesUnderAnAppliedEventIdAreRefused) {
  const Uuid node = Uuid::New(), id = Uuid::New();
  ASSERT_FALSE(DeliverEvent(Signed(consortium::kShare, Share(node, "green"), peer_, std::nullopt, id), peer_));
  auto again = Signed(consortium::kShare, Share(node, "amber"), peer_, std::nullopt, id);
  EXPECT_EQ(DeliverEvent(again, peer_).Message(),
            "event " + id.String() + " from tenant " + peer_.tenant.String() + " was already applied with other content");
  EXPECT_EQ(Nodes().at(0)->TLP, "green");
  EXPECT_EQ(ledger_.Entries().size(), 1u);
}

// Two signatures are involved: the event's, which lets the event into the ledger, and the
// statement's inside the payload, which alone decides whether the new key is taken.
TEST_P(Ingest, PeerKeyRotation) {
  auto next = fedcrypto::Ed25519Key::Generate().value();
  const std::string next_pem = identity::EncodePubKeyPEM(fedcrypto::View(next->Public())).value();
  // The issue time is cut to whole seconds, so there is no fraction on which the statement and the
  // time text in the payload could differ.
  keyrotation::TransitionPayload t{peer_.tenant.String(), "signing", peer_.Pem(), next_pem,
                                   Time::Now().Truncate(1000000000)};
  auto [canonical, sig] = keyrotation::Sign(peer_.key.get(), t).value();
  auto payload = [&](const std::string& signature) {
    return consortium::ToJSON(consortium::KeyRotationPayload{"signing", peer_.Pem(), next_pem, t.IssuedAt.RFC3339(),
                                                             canonical, signature}).value();
  };
  // Signed by the new key, although the statement has to be signed by the key being replaced. The
  // event around it is signed by the peer's current key and remains valid.
  const std::string forged_sig = consortium::Base64(next->Sign(canonical).value());
  ASSERT_FALSE(DeliverEvent(Signed(consortium::kKeyRotation, payload(forged_sig), peer_), peer_));
  EXPECT_EQ(Must(tenantkeys::Current(ctx_, client_, peer_.tenant.String(), "signing")), peer_.Pem())
      << "a statement that does not verify records nothing";
  EXPECT_EQ(ledger_.Entries().size(), 1u) << "the event itself is still recorded";

  // Still signed with the old key, which is the current one because the forged statement changed
  // nothing.
  ASSERT_FALSE(DeliverEvent(Signed(consortium::kKeyRotation, payload(consortium::Base64(sig)), peer_), peer_));
  EXPECT_EQ(Must(tenantkeys::Current(ctx_, client_, peer_.tenant.String(), "signing")), next_pem);
}

TEST_P(Ingest, LedgerOnlyEventTypes) {
  ASSERT_FALSE(DeliverEvent(Signed(consortium::kLeave, R"({"tenant_id":")" + peer_.tenant.String() + R"("})", peer_),
                            peer_));
  // The event passes the same checks as a share and is recorded, but no node comes of it.
  EXPECT_EQ(ledger_.Entries().size(), 1u);
  EXPECT_TRUE(Nodes().empty());
}

// The end of a sender's key, from the broker's history: the fake broker's
// directory keeps naming the key, its history says when it ended.
class IngestKeyEnds : public testsupport::WithFakeBroker<Ingest> {
 protected:
  void SetUp() override {
    Ingest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ResetBroker();
    if (HasFatalFailure()) return;
    // The Ingest fixture sets neither a broker address nor an HTTP client. With both in place, the
    // sender's key history is fetched from the broker when an event is checked.
    id_.broker_url = broker_->URL();
    deps_.http = &http_;
    // The tests stamp events up to eleven minutes in the past. Memberships made at the current
    // time would not cover those, so all of them are moved back two hours.
    Must(client_.ConsortiumMembership().Update().SetJoinedAt(now_.Add(-2 * kHour)).Save(ctx_));
    std::string hex;
    // Unsigned bytes make a value such as 0xff print as ff; a signed char would be formatted as a
    // negative number.
    for (unsigned char c : std::string(fedcrypto::View(peer_.key->Public()))) hex += fmt::format("{:02x}", c);
    broker_->Control("trust", {{"tenant_id", peer_.tenant.String()}, {"public_key_hex", hex}});
  }
  void History(const nlohmann::json& keys) {
    broker_->Control("history", {{"tenant_id", peer_.tenant.String()}, {"keys", keys}});
  }
  // An empty revoked means the key still stands. A revoked time with an empty successor is a
  // revocation without replacement; a rotation also fills the successor, the signature and the
  // signed statement.
  static nlohmann::json Entry(const std::string& key, const Time& from, const std::string& revoked = "",
                              const std::string& successor = "", const std::string& sig = "",
                              const std::string& stmt = "") {
    return {{"key_type", "signing"},    {"public_key", key},          {"active_from", from.RFC3339()},
            {"revoked_at", revoked},    {"superseded_by", successor}, {"transition_signature", sig},
            {"transition_payload", stmt}};
  }
  // A share stamped `at` (whole seconds), signed by `signer` in the peer's name.
  consortium::SignedEvent ShareAt(const Time& at, const Peer& signer) {
    auto ev = consortium::NewEvent(consortium::kShare, Share(Uuid::New(), "green"), consortium_, peer_.tenant).value();
    // The timestamp is replaced before signing, so the signature covers the chosen time. The
    // tenant named is peer_ even when signer holds another key.
    ev.timestamp = at.Truncate(1000000000).UTC().RFC3339();
    return consortium::Sign(ev, *signer.signer).value();
  }
  Error DeliverAs(const consortium::SignedEvent& s) { return Deliver(Text(s), peer_.tenant.String()); }
  // Counts the requests seen so far, so a test takes a number beforehand and compares the
  // difference.
  size_t HistoryFetches() {
    size_t n = 0;
    for (const auto& r : broker_->Requests()) n += r["path"] == "/pki/" + peer_.tenant.String() + "/history" ? 1 : 0;
    return n;
  }
  std::string Ended(const Time& end) { return "ended at " + end.UTC().RFC3339() + ", before the event's time"; }

  static constexpr int64_t kHour = 3600LL * 1000000000;
  // Whole seconds, because times derived from it pass through RFC3339 text on their way to the
  // broker and back and are then compared for equality.
  const Time now_ = Time::Now().Truncate(1000000000);
};

// The same key is accepted or refused by the event's own time, not by the time of delivery: a
// revocation ten minutes ago refuses a share stamped now and lets through one stamped eleven
// minutes ago.
TEST_P(IngestKeyEnds, AnEmergencyRevocationWithoutAStatementEndsTheKey) {
  const Time revoked = now_.Add(-600LL * 1000000000);
  // The array is spelled out because nlohmann::json may take braces around a single element as
  // that element instead of a list.
  History(nlohmann::json::array({Entry(peer_.Pem(), now_.Add(-kHour), revoked.RFC3339())}));
  const Error after = DeliverAs(ShareAt(now_, peer_));
  EXPECT_NE(after.Message().find(Ended(revoked)), std::string::npos) << after.Message();
  EXPECT_FALSE(DeliverAs(ShareAt(revoked.Add(-60LL * 1000000000), peer_))) << "signed while the key stood";
  EXPECT_EQ(Nodes().size(), 1u);
  EXPECT_EQ(ledger_.Entries().size(), 1u);
  auto rows = Must(tenantkeys::History(ctx_, client_, peer_.tenant.String()));
  // The broker's entry ended the existing local row and did not add a second one. The empty
  // successor keeps it recognisable as a plain revocation.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].RevokedAt, std::optional<Time>(revoked));
  EXPECT_EQ(rows[0].SupersededBy, "");
}

TEST_P(IngestKeyEnds, ARotationWithASignedStatementEndsTheOldKey) {
  Peer next;
  // The same tenant with another key pair, so next stands for the peer after its rotation.
  next.tenant = peer_.tenant;
  const Time rotated = now_.Add(-600LL * 1000000000);
  // The statement's time is also the old key's end and the new key's start in the history below,
  // so the two periods meet without a gap or an overlap.
  keyrotation::TransitionPayload t{peer_.tenant.String(), "signing", peer_.Pem(), next.Pem(), rotated};
  auto [canonical, sig] = keyrotation::Sign(peer_.key.get(), t).value();
  History({Entry(peer_.Pem(), now_.Add(-kHour), rotated.RFC3339(), next.Pem(), consortium::Base64(sig), canonical),
           Entry(next.Pem(), rotated)});
  const Error old_key = DeliverAs(ShareAt(now_, peer_));
  EXPECT_NE(old_key.Message().find(Ended(rotated)), std::string::npos) << old_key.Message();
  // The new key was never stored by the test. It is accepted because the history carries a
  // statement signed by the old key, which the local history already confirms.
  EXPECT_FALSE(DeliverAs(ShareAt(now_, next)));
  EXPECT_FALSE(DeliverAs(ShareAt(rotated.Add(-60LL * 1000000000), peer_)));
  EXPECT_EQ(Nodes().size(), 2u);
  // Asked of the local history, which shows that the successor was stored and not just used for
  // the one check.
  EXPECT_EQ(Must(tenantkeys::ActiveAt(ctx_, client_, peer_.tenant.String(), "signing", now_)), next.Pem());
}

TEST_P(IngestKeyEnds, TheHistoryIsAskedForOncePerSenderAndPoll) {
  History(nlohmann::json::array({Entry(peer_.Pem(), now_.Add(-kHour))}));
  // One KeyRefreshes stands for one poll and remembers which senders have been refreshed. deps_
  // keeps only a pointer, so the object must live as long as the deliveries that use it.
  federation::KeyRefreshes poll;
  deps_.refreshes = &poll;
  const size_t before = HistoryFetches();
  // Every share is a new event with a new node, so none is skipped as a repeat, and the single
  // fetch is due to the shared poll object.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(DeliverAs(ShareAt(now_, peer_)));
  EXPECT_EQ(HistoryFetches(), before + 1);

  // The next poll asks again; a failed refresh refuses what it would confirm.
  federation::KeyRefreshes next;
  deps_.refreshes = &next;
  broker_->Override("/pki/" + peer_.tenant.String() + "/history", 500);
  const Error e = DeliverAs(ShareAt(now_, peer_));
  EXPECT_NE(e.Message().find("refreshing its key history: tenantkeys: broker hydrate returned 500"), std::string::npos)
      << e.Message();
  // The failure is remembered for the poll as well: the second delivery gets the same refusal
  // without another request, so the count rises by one for this poll, not by two.
  EXPECT_NE(DeliverAs(ShareAt(now_, peer_)).Message().find("returned 500"), std::string::npos);
  EXPECT_EQ(HistoryFetches(), before + 2);
  // All three come from the first poll; the two shares of the second were refused although the key
  // was known locally.
  EXPECT_EQ(Nodes().size(), 3u);
}

// ---- peer consortium messages ----

class Receive : public Ingest {
 protected:
  std::shared_ptr<data::ConsortiumInvite> Invite(const Time& expires) {
    // The inviting user is made at the first call and used again by later ones, so a test can
    // create several invites.
    if (admin_.IsNil()) {
      admin_ = Must(client_.User().Create().SetUsername("a").SetEmail("a@example.org").SetFirstName("a").SetLastName("a")
                        .SetPassword("x").SetEnabled(true).SetSessionExpire(Time::Now()).SetTenantID(primary_).Save(ctx_))->ID;
    }
    // Every invite holds the same token hash, so an acceptance finds its invite by id, and the
    // hash serves only as proof.
    return Must(client_.ConsortiumInvite().Create().SetConsortiumID(consortium_).SetInvitedByID(admin_)
                    .SetTokenHash(kTokenHash).SetExpiresAt(expires).Save(ctx_));
  }
  // A peer whose signing key the local key history confirms.
  Peer Known() {
    Peer p;
    EXPECT_FALSE(tenantkeys::BootstrapRow(ctx_, client_, p.tenant.String(), "signing", p.Pem(),
                                          Time::Now().Add(-3600LL * 1000000000)));
    return p;
  }
  static std::string SignedBy(const Peer& p, const nlohmann::ordered_json& msg) {
    return consortium::SignPeerMessage(msg, *p.signer).value();
  }
  // By default the hash matches the one Invite stores. An empty or different one makes an
  // acceptance that is properly signed but proves no knowledge of the token.
  static nlohmann::ordered_json Accept(const Uuid& invite, const Uuid& invitee, const std::string& hash = kTokenHash) {
    return {{"type", "consortium_invite_accept"}, {"invite_id", invite.String()},
            {"invitee_tenant_id", invitee.String()}, {"token_hash", hash}};
  }
  int64_t Tenants() { return Must(client_.Tenant().Query().Count(ctx_)); }
  static constexpr const char* kTokenHash = "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8";
  Uuid admin_;
};

TEST_P(Receive, InviteAcceptance) {
  auto inv = Invite(Time::Now().Add(3600LL * 1000000000));
  const Peer invitee = Known();
  const std::string id = invitee.tenant.String();
  // The message is validly signed by the invitee, but the envelope came from another tenant. Both
  // must name the same one.
  EXPECT_EQ(Deliver(SignedBy(invitee, Accept(inv->ID, invitee.tenant)), peer_.tenant.String()).Message(),
            "invite acceptance for tenant " + id + " was sent by tenant " + peer_.tenant.String());

  // Refused without changing anything: unsigned, signed by another key, by a
  // tenant no source knows, without the token's hash or with another.
  const Peer stranger;
  const std::string unsigned_text = Accept(inv->ID, invitee.tenant).dump();
  nlohmann::json tampered = nlohmann::json::parse(SignedBy(invitee, Accept(inv->ID, invitee.tenant)));
  tampered["invite_id"] = Uuid::New().String();
  const std::string refused = "invite acceptance: message from tenant \"" + id + "\" refused: ";
  // A want that starts with refused pins the beginning of the message too; the others are
  // fragments, since the test looks for them anywhere in the text.
  const struct {
    std::string payload, sender, want;
  } refusals[] = {
      {unsigned_text, id, refused + "the message is not signed"},
      {SignedBy(peer_, Accept(inv->ID, invitee.tenant)), id, "signature does not verify"},
      {tampered.dump(), id, "signature does not verify"},
      {SignedBy(stranger, Accept(inv->ID, stranger.tenant)), stranger.tenant.String(),
       "no confirmed signing key for sender tenant " + stranger.tenant.String()},
      {SignedBy(invitee, Accept(inv->ID, invitee.tenant, "")), id, "no proof of the invitation token"},
      {SignedBy(invitee, Accept(inv->ID, invitee.tenant, std::string(64, 'a'))), id, "no proof of the invitation token"},
  };
  // Counted after the set-up, so a tenant row created by any refused acceptance would change the
  // number.
  const int64_t tenants = Tenants();
  for (const auto& c : refusals) {
    const Error e = Deliver(c.payload, c.sender);
    EXPECT_EQ(e.Kind(), ErrorKind::kForbidden) << c.payload;
    EXPECT_NE(e.Message().find(c.want), std::string::npos) << e.Message();
  }
  EXPECT_FALSE(Must(client_.ConsortiumInvite().Get(ctx_, inv->ID))->Pending);
  EXPECT_EQ(Tenants(), tenants) << "no tenant row for a refused acceptance";

  // The first accepted delivery marks the invite pending and creates the invitee's tenant row. Its
  // name is built from the first eight characters of the id, so
  // 0f0e0d0c-0b0a-4908-8706-050403020100 would give external-0f0e0d0c.
  ASSERT_FALSE(Deliver(SignedBy(invitee, Accept(inv->ID, invitee.tenant)), id));
  auto got = Must(client_.ConsortiumInvite().Query().Where(data::consortiuminvite::ID(inv->ID))
                      .With(data::consortiuminvite::InviteeTenant).Only(ctx_));
  EXPECT_TRUE(got->Pending);
  ASSERT_TRUE(got->Edges.InviteeTenant);
  EXPECT_EQ(got->Edges.InviteeTenant->Name, "external-" + id.substr(0, 8));
  ASSERT_FALSE(Deliver(SignedBy(invitee, Accept(inv->ID, invitee.tenant)), id)) << "a second delivery changes nothing";
  // An unchanged time shows that the repeat was recognised and did not accept the invite afresh.
  EXPECT_EQ(Must(client_.ConsortiumInvite().Get(ctx_, inv->ID))->AcceptedAt, got->AcceptedAt);

  // Expired one second ago. The invitee, the signature and the hash are all good, so only the
  // expiry can refuse it.
  auto expired = Invite(Time::Now().Add(-1000000000));
  EXPECT_EQ(Deliver(SignedBy(invitee, Accept(expired->ID, invitee.tenant)), id).Message(),
            "invite " + expired->ID.String() + " has expired");
  const Uuid missing = Uuid::New();
  EXPECT_EQ(Deliver(SignedBy(invitee, Accept(missing, invitee.tenant)), id).Message(),
            "invite " + missing.String() + " not found locally \xE2\x80\x94 may already be processed");
}

// An approval takes effect only where a pending membership of ours names the sender in its note.
// It then fills in the joined time and changes nothing else, whatever name or description the
// message carries.
TEST_P(Receive, MemberApprovalOnlyOfOurOwnPendingAcceptance) {
  const Peer inviting = Known();
  const Uuid owner = inviting.tenant;
  const Uuid joined = Must(client_.Consortium().Create().SetName("j").SetSlug("j").SetDescription("").Save(ctx_))->ID;
  // Signed by the inviting tenant unless by is given. The envelope's sender is chosen separately
  // at Deliver, so the signer and the sender can be made to differ.
  auto approval = [&](const Uuid& c, const Peer* by = nullptr) {
    return SignedBy(by ? *by : inviting,
                    {{"type", "consortium_member_approved"}, {"consortium_id", c.String()},
                     {"consortium_name", "renamed"}, {"consortium_description", ""},
                     {"invitee_tenant_id", primary_.String()}});
  };
  const Uuid unknown = Uuid::New();
  EXPECT_EQ(Deliver(approval(unknown), owner.String()).Message(),
            "approval for consortium " + unknown.String() + ": no acceptance of ours awaits it");
  // A message about an unknown consortium must not bring that consortium into being here.
  EXPECT_FALSE(Must(client_.Consortium().Query().Where(data::consortium::ID(unknown)).Exist(ctx_)));
  EXPECT_EQ(Deliver(approval(joined), owner.String()).Message(),
            "approval for consortium " + joined.String() + " from tenant " + owner.String() +
                ": no acceptance of ours awaits it");

  // What our acceptance recorded: a pending row naming the inviting tenant.
  auto row = Must(client_.ConsortiumMembership().Create().SetConsortiumID(joined).SetTenantID(primary_)
                      .SetRole("member").SetJoinedAt(Time()).SetRevokedAt(Time()).SetNote(owner.String()).Save(ctx_));
  // Here the signature and the envelope's sender agree, so the refusal rests on the note naming
  // another tenant.
  EXPECT_NE(Deliver(approval(joined, &peer_), peer_.tenant.String()).Message().find("no acceptance of ours"),
            std::string::npos) << "only the inviting tenant approves";
  // Unsigned, or signed by a key not the inviting tenant's: refused.
  const std::string plain = nlohmann::json::parse(approval(joined)).dump();
  nlohmann::json unsigned_approval = nlohmann::json::parse(plain);
  unsigned_approval.erase("signature");
  EXPECT_NE(Deliver(unsigned_approval.dump(), owner.String()).Message().find("the message is not signed"),
            std::string::npos);
  // The reverse case: the envelope names the inviting tenant, but the peer's key made the
  // signature.
  EXPECT_NE(Deliver(approval(joined, &peer_), owner.String()).Message().find("signature does not verify"),
            std::string::npos);
  // None of the refused approvals activated the row, so the change seen after the next delivery
  // comes from that delivery.
  EXPECT_TRUE(Must(client_.ConsortiumMembership().Get(ctx_, row->ID))->JoinedAt.IsZero());
  ASSERT_FALSE(Deliver(approval(joined), owner.String()));
  auto active = Must(client_.ConsortiumMembership().Get(ctx_, row->ID));
  EXPECT_FALSE(active->JoinedAt.IsZero());
  EXPECT_EQ(Must(client_.Consortium().Get(ctx_, joined))->Name, "j") << "the consortium row is not changed";
  ASSERT_FALSE(Deliver(approval(joined), owner.String())) << "a second delivery changes nothing";
  EXPECT_EQ(Must(client_.ConsortiumMembership().Get(ctx_, row->ID))->JoinedAt, active->JoinedAt);

  // A consortium with an owner here other than the sender.
  Must(client_.ConsortiumMembership().Create().SetConsortiumID(consortium_).SetTenantID(peer_.tenant)
           .SetRole("owner").SetJoinedAt(Time::Now()).SetRevokedAt(Time()).Save(ctx_));
  // Ends all memberships of the primary tenant, the one just approved included, so the approval
  // that follows meets no active membership of ours in consortium_.
  Must(client_.ConsortiumMembership().Update().Where(
      data::consortiummembership::Tenant.HasWith({data::tenant::ID(primary_)})).SetRevokedAt(Time::Now()).Save(ctx_));
  EXPECT_EQ(Deliver(approval(consortium_), owner.String()).Message(),
            "approval for consortium " + consortium_.String() + " from tenant " + owner.String() +
                ": the consortium has another owner");
}

TEST_P(Receive, ReshareRequestAndSchemaPublication) {
  auto req = consortium::BuildReshareRequest(*peer_.signer, 4, consortium_, peer_.tenant).value();
  EXPECT_FALSE(Deliver(consortium::ToJSON(req), peer_.tenant.String()));
  // An Ed25519 public key has 32 bytes. One of 31 is refused for its length, as the error text
  // shows.
  req.sender_public_key = consortium::Base64(std::string(31, 'k'));
  EXPECT_EQ(Deliver(consortium::ToJSON(req), peer_.tenant.String()).Message(),
            "reshare request signature invalid: invalid pubkey length 31");

  const Uuid version = Uuid::New();
  auto publication = [&](const Peer& origin) {
    // The version id is the same in every call, so a second publication by the same origin refers
    // to the row already stored.
    return SignedBy(origin, nlohmann::ordered_json{{"type", "consortium_graph_schema_published"}, {"consortium_id", consortium_.String()},
                                  {"origin_tenant_id", origin.tenant.String()}, {"origin_tenant_name", "peer"},
                                  {"remote_version_id", version.String()}, {"schema_name", "s"},
                                  {"type_definitions", nlohmann::json::object()},
                                  {"published_at", "2024-05-01T12:00:00Z"}});
  };
  nlohmann::json plain = nlohmann::json::parse(publication(peer_));
  plain.erase("signature");
  EXPECT_NE(Deliver(plain.dump(), peer_.tenant.String()).Message().find("the message is not signed"), std::string::npos);
  // The unsigned publication left nothing, so the one row counted next comes from the signed
  // delivery.
  EXPECT_EQ(Must(client_.ConsortiumGraphSchema().Query().Count(ctx_)), 0);
  ASSERT_FALSE(Deliver(publication(peer_), peer_.tenant.String()));
  EXPECT_EQ(Must(client_.ConsortiumGraphSchema().Query().Count(ctx_)), 1);
  ASSERT_FALSE(Deliver(publication(peer_), peer_.tenant.String())) << "updated in place";
  EXPECT_EQ(Must(client_.ConsortiumGraphSchema().Query().Count(ctx_)), 1);

  // A pending join request is no membership.
  const Peer joining = Known();
  Must(client_.Tenant().Create().SetID(joining.tenant).SetName("joining").Save(ctx_));
  // The zero joined time makes it a pending request. The tenant's key is confirmed and its
  // signature valid, so membership is the only thing lacking.
  Member(joining.tenant, Time());
  EXPECT_EQ(Deliver(publication(joining), joining.tenant.String()).Message(),
            "schema publication rejected: sender " + joining.tenant.String() + " is not a member of consortium " +
                consortium_.String());
  // The content is signed by a real member, but the envelope's sender is a word and not a tenant
  // id, so there is no tenant whose key could be looked up.
  EXPECT_EQ(Deliver(publication(peer_), "peer").Message(),
            "schema publication: message from tenant \"peer\" refused: the sender is not a tenant id");
}

// A TEST_P suite runs only once it is instantiated, so each fixture needs a line of its own here,
// derived ones included.
NQ_DATA_BACKENDS(Ingest);
NQ_DATA_BACKENDS(Receive);
NQ_DATA_BACKENDS(IngestKeyEnds);

}  // namespace
}  // namespace nq
