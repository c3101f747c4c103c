// The receiving side of federation against the real nqdb on each database:
// a share that installation A relays reaches B through the broker's event
// stream, is verified, recorded in B's ledger and materialised, while
// envelopes changed on the way are refused; peer envelopes sealed by the fake
// broker (shares, retractions, refused events, a peer's key rotation and the
// four peer consortium messages) through the manual sync; an invitation
// accepted and approved across the two installations; and the ticker.
#include "two_installations.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace nq::e2e {
namespace {

using nlohmann::json;
using testsupport::FakeBroker;

json Body(const probe::Reply& r) { return json::parse(r.body, nullptr, false); }

const std::string kArchived = "CASE WHEN archived THEN 'y' ELSE 'n' END";

int Count(const BackendServer& s, const std::string& from_where) {
  return std::atoi(s.Sql("SELECT count(*) FROM " + from_where).c_str());
}

// How often `needle` occurs in `hay`.
int Occurrences(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

class InboxE2E : public BackendTest {
 protected:
  // Both installations on the broker, or a fatal failure.
  void StartBoth() {
    ASSERT_TRUE(broker.ready());
    two_ = std::make_unique<TwoInstallations>(GetParam(), broker);
    ASSERT_TRUE(two_->ready()) << two_->Stderr();
  }
  FakeBroker broker;
  std::unique_ptr<TwoInstallations> two_;
};

TEST_P(InboxE2E, AShareFromAnotherInstallationIsVerifiedRecordedAndMaterialised) {
  StartBoth();
  if (HasFatalFailure()) return;
  TwoInstallations& two = *two_;
  BackendServer& a = two.a();
  BackendServer& b = two.b();
  const std::string c = TwoInstallations::kConsortium;

  probe::Reply made = a.Do("POST", "/api/v1/graph/nodes", two.admin_a,
                           json{{"type_name", "hbi"}, {"tlp", "green"},
                                {"properties", {{"value", "e3b0c442"}, {"hash_type", "sha256"}}}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string node = Body(made).value("id", "");
  probe::Reply shared = a.Do("POST", "/api/v1/consortium/" + c + "/share/node/" + node + "/", two.admin_a);
  ASSERT_LT(shared.status, 300) << shared.body;

  // After A's undo window the envelope reaches B's inbox; the event stream
  // wakes B's poller.
  const std::string mine = "graph_nodes WHERE graph_node_org = '" + two.tenant_b + "'";
  ASSERT_TRUE(Eventually([&] { return Count(b, mine) == 1; }, std::chrono::seconds(60))) << two.Stderr();
  EXPECT_NE(b.process().Stderr().find("[-] relay sse: connected to " + broker.URL()), std::string::npos);
  const std::string row = b.Sql("SELECT tlp || '|' || source_system || '|' || graph_node_consortium FROM " + mine);
  EXPECT_EQ(row, "green|relay_ingest|" + c);
  const std::string props = b.Sql("SELECT properties FROM " + mine);
  const json p = json::parse(props, nullptr, false);
  EXPECT_EQ(p.value("source_node_id", ""), node) << props;
  EXPECT_EQ(p.value("source_tenant_id", ""), two.tenant_a) << props;
  EXPECT_EQ(p.value("value", ""), "e3b0c442") << props;

  // B's ledger review lists the share event under A's name, with its proof.
  json records;
  ASSERT_TRUE(Eventually([&] {
    records = Body(b.Do("GET", "/api/v1/ledger/?source=consortium", two.admin_b));
    return records.is_object() && records.contains("records") && !records["records"].empty();
  })) << records.dump();
  const json& rec = records["records"][0];
  EXPECT_EQ(rec.value("consortium_id", ""), c) << rec.dump();
  EXPECT_EQ(rec.value("action", ""), "share") << rec.dump();
  EXPECT_GT(rec.value("tx_id", 0), 0) << rec.dump();

  // The envelope as the broker holds it: listed again with one byte changed
  // (a copy under the same id), then changed in place. Both are refused,
  // and the original listed again changes nothing.
  json sent = broker.Control("sent");
  ASSERT_EQ(sent.size(), 1u) << sent.dump();
  const std::string msg = sent[0]["id"];
  const std::string refused = "[!] relay poller: ingest failed for msg " + msg + ": decrypt: ";
  broker.Control("inbox/tamper", {{"recipient_tenant_id", two.tenant_b}, {"message_id", msg}, {"copy", true}});
  ASSERT_EQ(b.Do("POST", "/api/v1/relay/sync/", two.admin_b).status, 202);
  ASSERT_TRUE(Eventually([&] { return Occurrences(b.process().Stderr(), refused) >= 1; })) << two.Stderr();
  broker.Control("inbox/tamper", {{"recipient_tenant_id", two.tenant_b}, {"message_id", msg}});
  ASSERT_EQ(b.Do("POST", "/api/v1/relay/sync/", two.admin_b).status, 202);
  ASSERT_TRUE(Eventually([&] { return Occurrences(b.process().Stderr(), refused) >= 3; })) << two.Stderr();
  EXPECT_EQ(Count(b, mine), 1);
  EXPECT_EQ(Count(b, "received_events"), 1);
  EXPECT_EQ(Body(b.Do("GET", "/api/v1/ledger/?source=consortium", two.admin_b))["records"].size(), 1u);
}

// An invitation of A accepted on B with its token and passphrase, then
// approved on A: each side's signed message is taken by the other.
TEST_P(InboxE2E, AnInvitationIsAcceptedAndApprovedAcrossInstallations) {
  StartBoth();
  if (HasFatalFailure()) return;
  TwoInstallations& two = *two_;
  BackendServer& a = two.a();
  BackendServer& b = two.b();
  probe::Reply made = a.Do("POST", "/api/v1/consortium/", two.admin_a, R"({"name":"Ring"})");
  ASSERT_LT(made.status, 300) << made.body;
  const std::string ring = Body(made).value("id", "");
  probe::Reply inv = a.Do("POST", "/api/v1/consortium/" + ring + "/invites/", two.admin_a, R"({"passphrase":"open sesame"})");
  ASSERT_EQ(inv.status, 201) << inv.body;
  ASSERT_EQ(Body(inv).value("broker_registration_status", ""), "ok") << inv.body;
  const std::string token = Body(inv).value("token", ""), invite = Body(inv).value("invite_id", "");

  probe::Reply accepted = b.Do("POST", "/api/v1/consortium/invites/" + token + "/accept/", two.admin_b,
                               R"({"passphrase":"open sesame"})");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  const std::string waiting = "consortium_invites WHERE id = '" + invite + "' AND pending AND consortium_invite_invitee_tenant = '" +
                              two.tenant_b + "'";
  ASSERT_TRUE(Eventually([&] { return Count(a, waiting) == 1; }, std::chrono::seconds(60))) << two.Stderr();

  probe::Reply approved =
      a.Do("POST", "/api/v1/consortium/" + ring + "/invites/" + invite + "/approve/", two.admin_a);
  ASSERT_EQ(approved.status, 201) << approved.body;
  const std::string joined = "consortium_memberships WHERE consortium_memberships = '" + ring +
                             "' AND consortium_membership_tenant = '" + two.tenant_b +
                             "' AND joined_at > '2000-01-01T00:00:00Z'";
  ASSERT_TRUE(Eventually([&] { return Count(b, joined) == 1; }, std::chrono::seconds(60))) << two.Stderr();
  EXPECT_EQ(Occurrences(two.Stderr(), "\" refused: "), 0) << two.Stderr();
}

// One installation with a peer of the fake broker in its consortium; polls
// only when asked (--broker-poll-interval=0).
class PeerInboxE2E : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(broker_.ready());
    s_ = std::make_unique<BackendServer>(GetParam(), std::vector<std::string>{"--broker-url=" + broker_.URL(), "--verbose",
                                                                              "--broker-poll-interval=0"});
    ASSERT_TRUE(s_->ready()) << s_->process().Stderr();
    tenant_ = TwoInstallations::TenantOf(*s_);
    ASSERT_TRUE(Eventually([&] { return RegisteredAt(broker_, tenant_); }));
    admin_ = SignInWithCsrfCookie(*s_);
    peer_ = broker_.NewPeer()["tenant_id"];
    s_->Sql("INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + peer_ + "', " +
            TwoInstallations::kT0 + ", " + TwoInstallations::kT0 + ", 'Peer')");
    s_->Sql(std::string("INSERT INTO consortia (id, created_at, updated_at, name, slug, description) VALUES ('") + c_ +
            "', " + TwoInstallations::kT0 + ", " + TwoInstallations::kT0 + ", 'Across', 'across', '')");
    TwoInstallations::Membership(*s_, "00000000-0000-4000-8000-00000000c0a1", tenant_, "owner");
    TwoInstallations::Membership(*s_, "00000000-0000-4000-8000-00000000c0b1", peer_, "member");
  }

  // A signed event of the peer in our inbox.
  json Event(const std::string& type, const json& payload, const json& more = json::object()) {
    json req = {{"tenant_id", peer_}, {"recipient_tenant_id", tenant_}, {"consortium_id", c_}, {"type", type},
                {"payload", payload}};
    req.update(more);
    return broker_.Control("inbox/signed", req);
  }
  json Share(const std::string& node, const std::string& tlp, const std::string& status = "active") {
    return Event("share", {{"node_type_name", "hbi"}, {"node_id", node}, {"properties", {{"value", "ab12"}}},
                           {"tlp", tlp}, {"status", status}});
  }
  // A peer message, signed by the peer unless `sign` is false, listed under
  // `sender` (default: the peer).
  void Seal(const json& payload, bool sign = true, const std::string& sender = "") {
    broker_.Control("inbox/seal", {{"tenant_id", peer_}, {"recipient_tenant_id", tenant_}, {"payload", payload},
                                   {"sign", sign}, {"envelope_sender", sender}});
  }
  // A sync whose poll has ended: a second one has started after it (polls
  // run one at a time).
  void Sync() {
    const size_t before = Fetches();
    ASSERT_EQ(s_->Do("POST", "/api/v1/relay/sync/", admin_).status, 202);
    ASSERT_TRUE(Eventually([&] { return Fetches() > before; }));
    const size_t mid = Fetches();
    ASSERT_EQ(s_->Do("POST", "/api/v1/relay/sync/", admin_).status, 202);
    ASSERT_TRUE(Eventually([&] { return Fetches() > mid; }));
  }
  size_t Fetches() {
    size_t n = 0;
    for (const auto& r : broker_.Requests()) n += r["path"] == "/relay/inbox" ? 1 : 0;
    return n;
  }
  std::string Err() const { return s_->process().Stderr(); }
  std::string Nodes() const { return "graph_nodes WHERE graph_node_org = '" + tenant_ + "'"; }

  FakeBroker broker_;
  std::unique_ptr<BackendServer> s_;
  probe::Headers admin_;
  std::string tenant_, peer_;
  const std::string c_ = TwoInstallations::kConsortium;
};

TEST_P(PeerInboxE2E, SharesRefusalsAndKeyRotation) {
  const std::string node = "00000000-0000-4000-8000-00000000aa01";
  Share(node, "amber");
  Sync();
  ASSERT_EQ(Count(*s_, Nodes()), 1) << Err();
  EXPECT_EQ(s_->Sql("SELECT tlp || '|' || " + kArchived + " FROM " + Nodes()), "amber|n");
  // The broker keeps listing it: nothing changes.
  Sync();
  Sync();
  EXPECT_EQ(Count(*s_, Nodes()), 1);
  EXPECT_EQ(Count(*s_, "received_events"), 1);
  EXPECT_EQ(Occurrences(Err(), "materialised share event"), 1) << Err();

  // Refused: a signer no source knows, a forged sender_id.
  const std::string unknown = "00000000-0000-4000-8000-00000000dead";
  broker_.Control("inbox/clear", {{"tenant_id", tenant_}});
  Event("share", {{"node_type_name", "hbi"}, {"node_id", node}, {"tlp", "red"}},
        {{"sender_id", unknown}, {"envelope_sender", unknown}});
  const json forged = Event("share", {{"node_type_name", "hbi"}, {"node_id", node}, {"tlp", "red"}},
                            {{"sender_id", tenant_}});
  // Behind the two refusals in the same listing, a share that is applied.
  Share("00000000-0000-4000-8000-00000000aa02", "green");
  Sync();
  EXPECT_EQ(Count(*s_, Nodes()), 2) << Err();
  EXPECT_NE(Err().find("from tenant " + unknown + ": the sender was no active member of consortium " + c_),
            std::string::npos)
      << Err();
  const std::string forged_id = json::parse(forged["signed"].get<std::string>())["event"]["event_id"];
  EXPECT_NE(Err().find("event " + forged_id + " names sender " + tenant_ + " but the envelope came from tenant \"" +
                       peer_ + "\""),
            std::string::npos)
      << Err();
  EXPECT_EQ(s_->Sql("SELECT tlp FROM " + Nodes() + " AND CAST(properties AS TEXT) LIKE '%aa01%'"), "amber");
  EXPECT_EQ(Count(*s_, "received_events"), 2);

  // The peer rotates its signing key; its announcement and later shares are
  // signed with the new key, which the broker's history confirms.
  broker_.Control("inbox/clear", {{"tenant_id", tenant_}});
  const json rotation = broker_.Control("inbox/rotate", {{"tenant_id", peer_}});
  Event("key_rotation", rotation);
  Share(node, "white", "retracted");
  Sync();
  EXPECT_NE(Err().find("[-] relay poller: mirrored key_rotation"), std::string::npos) << Err();
  EXPECT_EQ(Count(*s_, "tenant_keys WHERE tenant_ref = '" + peer_ + "' AND key_type = 'signing'"), 2);
  EXPECT_EQ(s_->Sql("SELECT " + kArchived + " || '|' || status FROM " + Nodes() + " AND CAST(properties AS TEXT) LIKE '%aa01%'"),
            "y|retracted")
      << Err();
}

TEST_P(PeerInboxE2E, PeerConsortiumMessages) {
  // The peer accepts an invitation of ours.
  probe::Reply inv = s_->Do("POST", "/api/v1/consortium/" + c_ + "/invites/", admin_, "{}");
  ASSERT_LT(inv.status, 300) << inv.body;
  const std::string invite = Body(inv).value("invite_id", "");
  const std::string token_hash = s_->Sql("SELECT token_hash FROM consortium_invites WHERE id = '" + invite + "'");
  // Listed first and refused: a made-up tenant's unsigned acceptance, the
  // peer's without proof of the token or with a forged one.
  const std::string made_up = "00000000-0000-4000-8000-00000000bad1";
  Seal({{"type", "consortium_invite_accept"}, {"invite_id", invite}, {"invitee_tenant_id", made_up},
        {"token_hash", token_hash}},
       false, made_up);
  Seal({{"type", "consortium_invite_accept"}, {"invite_id", invite}, {"invitee_tenant_id", peer_}});
  Seal({{"type", "consortium_invite_accept"}, {"invite_id", invite}, {"invitee_tenant_id", peer_},
        {"token_hash", std::string(64, '0')}});
  Seal({{"type", "consortium_invite_accept"}, {"invite_id", invite}, {"invitee_tenant_id", peer_},
        {"token_hash", token_hash}},
       false);
  Seal({{"type", "consortium_invite_accept"}, {"invite_id", invite}, {"invitee_tenant_id", peer_},
        {"token_hash", token_hash}});
  // Our own acceptance elsewhere, which the peer approves.
  const std::string other = "00000000-0000-4000-8000-00000000c0d0";
  s_->Sql(std::string("INSERT INTO consortia (id, created_at, updated_at, name, slug, description) VALUES ('") + other +
          "', " + TwoInstallations::kT0 + ", " + TwoInstallations::kT0 + ", 'Theirs', 'theirs', '')");
  s_->Sql("INSERT INTO consortium_memberships (id, created_at, updated_at, joined_at, revoked_at, role, note, "
          "consortium_memberships, consortium_membership_tenant) VALUES ('00000000-0000-4000-8000-00000000c0d1', " +
          std::string(TwoInstallations::kT0) + ", " + TwoInstallations::kT0 + ", " + TwoInstallations::kZeroTime +
          ", " + TwoInstallations::kZeroTime + ", 'member', '" + peer_ + "', '" + other + "', '" + tenant_ + "')");
  Seal({{"type", "consortium_member_approved"}, {"consortium_id", other}, {"consortium_name", "Theirs"},
        {"consortium_description", ""}, {"invitee_tenant_id", tenant_}});
  broker_.Control("inbox/reshare", {{"tenant_id", peer_}, {"recipient_tenant_id", tenant_}, {"consortium_id", c_},
                                    {"since_seq", 12}});
  Seal({{"type", "consortium_graph_schema_published"}, {"consortium_id", c_}, {"origin_tenant_id", peer_},
        {"origin_tenant_name", "Peer"}, {"remote_version_id", "00000000-0000-4000-8000-00000000c0e0"},
        {"schema_name", "shared"}, {"type_definitions", json::object()}, {"published_at", "2026-02-01T00:00:00Z"}});
  // The broker's report of shares missed: added up at every poll.
  broker_.Control("missed", {{"tenant_id", tenant_},
                             {"summary", {{c_, {{"count", 3}, {"senders", {peer_}}, {"since_seq", 10}}}}}});
  Sync();
  Sync();  // every message listed again changes nothing further
  const std::string err = Err();
  EXPECT_EQ(s_->Sql("SELECT CASE WHEN pending THEN 'y' ELSE 'n' END || '|' || consortium_invite_invitee_tenant FROM "
                    "consortium_invites WHERE id = '" + invite + "'"),
            "y|" + peer_)
      << err;
  EXPECT_EQ(Occurrences(err, "[-] relay poller: invite " + invite + " accepted by tenant " + peer_), 1) << err;
  EXPECT_EQ(Count(*s_, "tenants WHERE id = '" + made_up + "'"), 0) << err;
  EXPECT_NE(err.find("message from tenant \"" + made_up + "\" refused: the message is not signed"), std::string::npos)
      << err;
  EXPECT_NE(err.find("no proof of the invitation token"), std::string::npos) << err;
  EXPECT_EQ(Count(*s_, "consortium_memberships WHERE consortium_memberships = '" + other +
                           "' AND joined_at > '2000-01-01T00:00:00Z'"),
            1)
      << err;
  EXPECT_EQ(Occurrences(err, "[-] relay poller: joined consortium \"Theirs\" (" + other + ") as member"), 1) << err;
  // Logged again at every listing.
  EXPECT_GE(Occurrences(err, "[!] reshare: accepted request for consortium " + c_ + " since_seq=12"), 2) << err;
  EXPECT_EQ(Count(*s_, "consortium_graph_schemas WHERE origin = 'federated'"), 1) << err;
  EXPECT_NE(err.find("[!] relay poller: missed 3 shares in consortium " + c_ + " (senders: [" + peer_ + "], since_seq=10)"),
            std::string::npos) << err;
  const json missed = Body(s_->Do("GET", "/api/v1/missed-data/", admin_));
  ASSERT_TRUE(missed.contains(c_)) << missed.dump();
  EXPECT_GE(missed[c_].value("count", 0), 6) << "two polls at least, each adding 3";
  EXPECT_EQ(missed[c_]["senders"], json::array({peer_}));
  EXPECT_EQ(missed[c_].value("since_seq", 0), 10);
}

// What a peer may not bring in: events of a tenant registered at the broker
// but no member, the owner's events from a member, envelopes addressed to
// another tenant, RED shares and shares of node types we do not know. An
// envelope above the read bound is passed over and the rest of the listing
// applied.
TEST_P(PeerInboxE2E, RefusedSendersRecipientsAndOversizedEntries) {
  const std::string outsider = broker_.NewPeer()["tenant_id"];
  const json theirs = broker_.Control(
      "inbox/signed", {{"tenant_id", outsider}, {"recipient_tenant_id", tenant_}, {"consortium_id", c_},
                       {"type", "share"},
                       {"payload", {{"node_type_name", "hbi"}, {"node_id", "00000000-0000-4000-8000-00000000bb01"},
                                    {"tlp", "green"}, {"status", "active"}}}});
  const json dissolved = Event("dissolution", json{{"dissolved_by_user_id", outsider}});
  const json elsewhere = Event("share", {{"node_type_name", "hbi"}, {"node_id", "00000000-0000-4000-8000-00000000bb02"},
                                         {"tlp", "green"}, {"status", "active"}},
                               {{"named_recipient", outsider}});
  const json red = Share("00000000-0000-4000-8000-00000000bb03", "red");
  const json odd = Event("share", {{"node_type_name", "starship"}, {"node_id", "00000000-0000-4000-8000-00000000bb04"},
                                   {"tlp", "green"}, {"status", "active"}});
  const json big = broker_.Control("inbox/oversized", {{"recipient_tenant_id", tenant_}, {"tenant_id", peer_},
                                                       {"bytes", (16 << 20) + 1024}});
  Share("00000000-0000-4000-8000-00000000bb05", "green");
  Sync();
  const std::string err = Err();
  EXPECT_EQ(Count(*s_, Nodes()), 1) << err;
  EXPECT_EQ(Count(*s_, Nodes() + " AND CAST(properties AS TEXT) LIKE '%bb05%'"), 1) << err;
  EXPECT_EQ(Count(*s_, "received_events"), 1) << err;
  auto event_id = [](const json& m) {
    return json::parse(m["signed"].get<std::string>())["event"]["event_id"].get<std::string>();
  };
  EXPECT_NE(err.find("[!] relay poller: ingest failed for msg " + theirs["message"]["id"].get<std::string>() +
                     ": event " + event_id(theirs) + " from tenant " + outsider +
                     ": the sender was no active member of consortium " + c_),
            std::string::npos) << err;
  EXPECT_NE(err.find("event " + event_id(dissolved) + " (dissolution) from tenant " + peer_ +
                     ": only the owner of consortium " + c_ + " sends it"),
            std::string::npos) << err;
  EXPECT_NE(err.find("ingest failed for msg " + elsewhere["message"]["id"].get<std::string>() +
                     ": the envelope is addressed to tenant \"" + outsider + "\", not to tenant " + tenant_),
            std::string::npos) << err;
  EXPECT_NE(err.find("share event " + event_id(red) + " from tenant " + peer_ + " is TLP:RED"), std::string::npos)
      << err;
  EXPECT_NE(err.find("share event " + event_id(odd) + " from tenant " + peer_ +
                     " is of node type \"starship\", which tenant " + tenant_ + " does not know"),
            std::string::npos) << err;
  EXPECT_NE(err.find("[!] relay poller: passed over inbox entry 5 (msg " + big["id"].get<std::string>() + "): larger than"),
            std::string::npos) << err;
}

// A peer key that the broker's history ends, by a rotation with its signed
// statement or by an emergency revocation, verifies nothing stamped after its
// end, though our copy of the history had it without an end.
TEST_P(PeerInboxE2E, AnEndedPeerKeyVerifiesNothingAfterItsEnd) {
  broker_.Control("inbox/backdate", {{"tenant_id", peer_}});
  Share("00000000-0000-4000-8000-00000000cc01", "green");
  Sync();
  ASSERT_EQ(Count(*s_, Nodes()), 1) << Err();
  const std::string keys = "tenant_keys WHERE tenant_ref = '" + peer_ + "' AND key_type = 'signing'";
  ASSERT_EQ(Count(*s_, keys + " AND revoked_at IS NULL"), 1);

  // Rotated at the broker; no announcement reaches us.
  broker_.Control("inbox/clear", {{"tenant_id", tenant_}});
  broker_.Control("inbox/rotate", {{"tenant_id", peer_}});
  const json old_key = Event("share", {{"node_type_name", "hbi"}, {"node_id", "00000000-0000-4000-8000-00000000cc02"},
                                       {"tlp", "green"}, {"status", "active"}},
                             {{"old_key", true}});
  Share("00000000-0000-4000-8000-00000000cc03", "green");
  Sync();
  auto event_id = [](const json& m) {
    return json::parse(m["signed"].get<std::string>())["event"]["event_id"].get<std::string>();
  };
  const std::string ended = ": the signing key of sender tenant " + peer_ + " ended at ";
  EXPECT_NE(Err().find("event " + event_id(old_key) + ended), std::string::npos) << Err();
  EXPECT_EQ(Count(*s_, Nodes()), 2) << Err();
  EXPECT_EQ(Count(*s_, Nodes() + " AND CAST(properties AS TEXT) LIKE '%cc03%'"), 1) << Err();

  // The new key revoked in an emergency: no statement, no successor.
  broker_.Control("inbox/clear", {{"tenant_id", tenant_}});
  broker_.Control("inbox/revoke", {{"tenant_id", peer_}});
  const json after = Share("00000000-0000-4000-8000-00000000cc04", "green");
  Sync();
  EXPECT_NE(Err().find("event " + event_id(after) + ended), std::string::npos) << Err();
  EXPECT_EQ(Count(*s_, Nodes()), 2) << Err();
  EXPECT_EQ(Count(*s_, keys + " AND revoked_at IS NULL"), 0);
  EXPECT_EQ(Count(*s_, "received_events"), 2);
}

// The ticker polls on its own while the broker's event stream fails.
TEST_P(InboxE2E, TheTickerPollsWhileTheEventStreamFails) {
  ASSERT_TRUE(broker.ready());
  broker.Override("/relay/events", 503);
  BackendServer s(GetParam(), {"--broker-url=" + broker.URL(), "--broker-poll-interval=1", "--verbose"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const std::string tenant = TwoInstallations::TenantOf(s);
  ASSERT_TRUE(Eventually([&] { return RegisteredAt(broker, tenant); }));
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : broker.Requests()) {
      if (r["path"] == "/relay/inbox") return true;
    }
    return false;
  })) << s.process().Stderr();
  EXPECT_NE(s.process().Stderr().find("[-] relay poller: starting (interval 1s, tenant " + tenant + ")"),
            std::string::npos);
  ASSERT_TRUE(Eventually([&] {
    return s.process().Stderr().find("[!] relay sse: stream ended: sse status 503 -- reconnecting in 2s") !=
           std::string::npos;
  })) << s.process().Stderr();
}

// A rotates both of its keys. B records the signing rotation that A relays,
// keeps accepting A's shares signed with the new key, and A opens B's next
// envelope with its new encryption key; neither restarts.
TEST_P(InboxE2E, APeerRecordsARotationAndBothKeepExchanging) {
  StartBoth();
  if (HasFatalFailure()) return;
  TwoInstallations& two = *two_;
  BackendServer& a = two.a();
  BackendServer& b = two.b();
  const std::string c = TwoInstallations::kConsortium;

  probe::Reply rotated = a.Do("POST", "/api/v1/identity/rotate/signing/", two.admin_a);
  ASSERT_EQ(rotated.status, 201) << rotated.body;
  const std::string fresh = Body(rotated).value("new_public_key", "");
  ASSERT_FALSE(fresh.empty()) << rotated.body;
  const std::string theirs = "tenant_keys WHERE tenant_ref = '" + two.tenant_a + "' AND key_type = 'signing'";
  ASSERT_TRUE(Eventually([&] {
    return b.process().Stderr().find("[-] relay poller: mirrored key_rotation") != std::string::npos;
  }, std::chrono::seconds(60))) << two.Stderr();
  EXPECT_EQ(Count(b, theirs + " AND public_key = '" + fresh + "'"), 1) << b.Sql("SELECT public_key FROM " + theirs);

  // A share signed with the new key is accepted and materialised on B.
  auto share = [&](BackendServer& from, const probe::Headers& h, const std::string& value) {
    probe::Reply made = from.Do("POST", "/api/v1/graph/nodes", h,
                                json{{"type_name", "hbi"}, {"tlp", "green"},
                                     {"properties", {{"value", value}, {"hash_type", "sha256"}}}}.dump());
    EXPECT_EQ(made.status, 201) << made.body;
    probe::Reply shared =
        from.Do("POST", "/api/v1/consortium/" + c + "/share/node/" + Body(made).value("id", "") + "/", h);
    EXPECT_LT(shared.status, 300) << shared.body;
  };
  share(a, two.admin_a, "5d41402a");
  const std::string at_b = "graph_nodes WHERE graph_node_org = '" + two.tenant_b + "'";
  ASSERT_TRUE(Eventually([&] { return Count(b, at_b) == 1; }, std::chrono::seconds(60))) << two.Stderr();

  // A's new encryption key: B seals to it (the broker's directory has it),
  // and A opens it with the key it now holds.
  ASSERT_EQ(a.Do("POST", "/api/v1/identity/rotate/encryption/", two.admin_a).status, 201);
  share(b, two.admin_b, "7d793037");
  const std::string at_a = "graph_nodes WHERE graph_node_org = '" + two.tenant_a + "' AND source_system = 'relay_ingest'";
  ASSERT_TRUE(Eventually([&] { return Count(a, at_a) == 1; }, std::chrono::seconds(60))) << two.Stderr();
  EXPECT_EQ(a.process().Stderr().find("decrypt: "), std::string::npos) << a.process().Stderr();
}

INSTANTIATE_TEST_SUITE_P(Backends, InboxE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Backends, PeerInboxE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
