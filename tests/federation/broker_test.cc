// The broker clients against the fake broker, whose cryptography is written
// independently: signatures it checks, envelopes sealed and opened across the
// two implementations, the two sentinel errors, and key-history hydration.
#include "data/data_fixture.h"
#include "data/gen/tenant_key.h"
#include "federation/broker_client.h"
#include "federation/envelope.h"
#include "federation/keyfiles.h"
#include "federation/registration.h"
#include "federation/relay_client.h"
#include "federation/statements.h"
#include "federation/tenantkeys.h"
#include "support/fake_broker.h"
#include "support/listen_port.h"

#include <gtest/gtest.h>

namespace nq {
namespace {

using testsupport::FakeBroker;

// This installation as the tests see it: keys and a tenant id.
struct Installation {
  std::shared_ptr<const fedcrypto::Ed25519Key> signing = fedcrypto::Ed25519Key::Generate().value();
  std::shared_ptr<const fedcrypto::X25519Key> encryption = fedcrypto::X25519Key::Generate().value();
  std::string tenant = Uuid::New().String();
  brokerauth::Auth auth() const { return {signing, tenant}; }
  std::string pem() const { return identity::EncodePubKeyPEM(fedcrypto::View(signing->Public())).value(); }
  std::string hex() const { return identity::EncodeX25519PubKeyHex(fedcrypto::View(encryption->Public())); }
};

class BrokerClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { broker_ = new FakeBroker(); }
  static void TearDownTestSuite() { delete broker_; }
  void SetUp() override {
    ASSERT_TRUE(broker_->ready());
    (void)broker_->Control("reset", nlohmann::json::object());
  }
  Error Register(const Installation& me) {
    return identity::RegisterWithBroker(ctx_, http_, me.auth(), broker_->URL(), me.tenant, me.pem(), me.hex());
  }
  static FakeBroker* broker_;
  net::HttpClient http_;
  Context ctx_ = Context::Background();
};
FakeBroker* BrokerClients::broker_ = nullptr;

TEST_F(BrokerClients, RegistrationIsSignedOverTheBodyItSends) {
  Installation me;
  ASSERT_FALSE(Register(me));
  auto reqs = broker_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0]["verified"].get<bool>()) << "the fake broker verified the signature";
  EXPECT_EQ(reqs[0]["body"], identity::RegistrationBody(me.tenant, me.pem(), me.hex()));
  EXPECT_TRUE(reqs[0]["body"].get<std::string>().starts_with(R"({"encryption_key":")" + me.hex() +
                                                             R"(","public_key":"-----BEGIN PUBLIC KEY-----\n)"));
  ASSERT_FALSE(Register(me)) << "a second registration (200) counts as success";

  for (int status : {204, 201}) {
    broker_->Override("/pki/register", status);
    EXPECT_FALSE(Register(me)) << status;
  }
  broker_->Override("/pki/register", 409);
  EXPECT_EQ(Register(me).Message(), "broker returned status 409 on registration");
  EXPECT_FALSE(identity::RegisterWithBroker(ctx_, http_, me.auth(), "", me.tenant, me.pem(), me.hex()))
      << "no broker: nothing to do";
}

TEST_F(BrokerClients, TheBrokerRefusesAReusedNonceAndAStaleTimestamp) {
  Installation me;
  ASSERT_FALSE(Register(me));
  net::Request r;
  r.url = broker_->URL() + "/relay/inbox";
  ASSERT_FALSE(me.auth().Apply(r, ""));
  r.headers.emplace_back("X-Tenant-ID", me.tenant);
  EXPECT_EQ(http_.Do(ctx_, r).value().status, 200);
  EXPECT_EQ(http_.Do(ctx_, r).value().status, 401) << "the same nonce again";

  net::Request old;
  old.url = broker_->URL() + "/relay/inbox";
  ASSERT_FALSE(brokerauth::SignAt(old, me.signing.get(), me.tenant, "", Time::Now().Add(-int64_t{600} * 1000000000),
                                  brokerauth::NewNonce().value()));
  old.headers.emplace_back("X-Tenant-ID", me.tenant);
  EXPECT_EQ(http_.Do(ctx_, old).value().status, 401);
}

TEST_F(BrokerClients, EnvelopesCrossBetweenTheTwoImplementations) {
  Installation me;
  ASSERT_FALSE(Register(me));
  nlohmann::json peer = broker_->NewPeer();
  const std::string peer_id = peer["tenant_id"];

  // Ours sealed, the fake broker's code opens.
  auto peer_key = relay::GetEncryptionKey(ctx_, http_, broker_->URL(), peer_id);
  ASSERT_TRUE(peer_key.ok()) << peer_key.error().Message();
  auto sealed = relay::EncryptPayload(*peer_key, R"({"type":"hello"})").value();
  auto sent = relay::SendEnvelope(ctx_, http_, me.auth(), broker_->URL(), me.tenant, peer_id, "", sealed);
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  EXPECT_FALSE(sent->message_id.empty());
  EXPECT_GT(sent->tx_id, 0);
  nlohmann::json out = broker_->Control("sent");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(fedcrypto::Unbase64(out[0].value("opened_b64", "")).value(), R"({"type":"hello"})") << out.dump();
  EXPECT_EQ(out[0]["body_keys"],
            nlohmann::json({"ciphertext", "consortium_id", "recipient_tenant_id", "sender_tenant_id"}));
  EXPECT_EQ(out[0]["consortium_id"], "") << "sent as an empty text";

  // The fake broker's code sealed, ours opens.
  const std::string consortium = Uuid::New().String();
  broker_->Control("enqueue", {{"recipient_tenant_id", me.tenant}, {"sender_tenant_id", peer_id},
                               {"consortium_id", consortium}, {"payload_b64", fedcrypto::Base64("from the peer")}});
  auto inbox = relay::FetchInbox(ctx_, http_, me.auth(), broker_->URL(), me.tenant);
  ASSERT_TRUE(inbox.ok()) << inbox.error().Message();
  ASSERT_EQ(inbox->messages.size(), 1u);
  EXPECT_TRUE(inbox->missed_summary.empty()) << "absent: an empty map";
  const relay::Envelope& env = inbox->messages[0];
  EXPECT_EQ(env.sender_tenant_id, peer_id);
  EXPECT_EQ(env.consortium_id, consortium);
  auto opened = relay::DecryptPayload(*me.encryption, fedcrypto::Unbase64(env.ciphertext).value());
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(*opened, "from the peer");

  broker_->Control("missed", {{"tenant_id", me.tenant},
                              {"summary", {{consortium, {{"count", 3}, {"senders", {peer_id}}, {"since_seq", 7}}}}}});
  inbox = relay::FetchInbox(ctx_, http_, me.auth(), broker_->URL(), me.tenant);
  ASSERT_TRUE(inbox.ok());
  ASSERT_EQ(inbox->missed_summary.count(consortium), 1u);
  EXPECT_EQ(inbox->missed_summary[consortium].count, 3);
  EXPECT_EQ(inbox->missed_summary[consortium].senders, std::vector<std::string>{peer_id});
  EXPECT_EQ(inbox->missed_summary[consortium].since_seq, 7);
}

// The one client: the body signed byte for byte as sent (the fake broker
// checks), and each failure with the caller's text, a failure to sign
// before anything is sent.
TEST_F(BrokerClients, TheClientSignsTheBytesItSendsAndKeepsTheCallersTexts) {
  Installation me;
  ASSERT_FALSE(Register(me));
  (void)broker_->Control("script", {{"method", "POST"}, {"path", "/x/echo"}, {"responses", {{{"status", 202}}}}});
  const federation::BrokerClient client(broker_->URL(), me.auth(), http_, std::chrono::seconds(5));
  federation::BrokerCall call;
  call.method = "POST";
  call.path = "/x/echo?q=1";
  call.body = R"({"b": "é ",  "a":1})";
  auto resp = client.Signed(ctx_, call);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 202);
  auto reqs = broker_->Requests();
  ASSERT_EQ(reqs.size(), 2u) << "the registration and the call";
  EXPECT_TRUE(reqs[1]["verified"].get<bool>());
  EXPECT_EQ(reqs[1]["body"], call.body);
  EXPECT_EQ(reqs[1]["query"], "q=1");

  struct {
    brokerauth::Auth auth;
    std::string base;
    std::optional<std::string> build_text;
    std::string want;  // the start of the text
    bool signing;
  } cases[] = {
      {{me.signing, ""}, broker_->URL(), std::nullopt, "S: brokerauth: empty tenant_id", true},
      {{nullptr, me.tenant}, broker_->URL(), std::nullopt, "S: brokerauth: nil signing key", true},
      {me.auth(), "::", std::string("B: "), "B: ", false},
      {me.auth(), "::", std::nullopt, "S: brokerauth: ", true},
      {me.auth(), "http://127.0.0.1:" + std::to_string(testsupport::ClaimListenPort()), std::nullopt, "T: ", false},
  };
  for (const auto& c : cases) {
    federation::BrokerCall fail;
    fail.path = "/x/echo";
    fail.build_text = c.build_text;
    fail.sign_text = "S: ";
    fail.send_text = "T: ";
    auto r = federation::BrokerClient(c.base, c.auth, http_, std::chrono::seconds(5)).Signed(ctx_, fail);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
    EXPECT_EQ(r.error().Is(federation::ErrBrokerSigning()), c.signing) << c.want;
  }
  EXPECT_EQ(broker_->Requests().size(), 2u) << "no failed call reached the broker";
}

TEST_F(BrokerClients, FailuresCarryTheirSentinel) {
  Installation me;
  ASSERT_FALSE(Register(me));
  const std::string peer = Uuid::New().String();
  const std::string sealed(60, 'x');
  auto send = [&](const std::string& url) {
    return relay::SendEnvelope(ctx_, http_, me.auth(), url, me.tenant, peer, "", sealed);
  };
  broker_->Override("/relay/send", 403);
  Error e = send(broker_->URL()).error();
  EXPECT_TRUE(e.Is(federation::ErrBrokerUnauthorized()));
  EXPECT_FALSE(e.Is(federation::ErrBrokerUnreachable()));
  EXPECT_EQ(e.Message(), "broker rejected this instance's credentials: broker relay returned 403");
  broker_->Override("/relay/send", 500);
  e = send(broker_->URL()).error();
  EXPECT_TRUE(e.Is(federation::ErrBrokerUnreachable()));
  EXPECT_EQ(e.Message(), "could not reach broker: broker relay returned 500");
  broker_->Override("/relay/send", 200, 0, "not json");
  EXPECT_TRUE(send(broker_->URL()).error().Is(federation::ErrBrokerUnreachable()));
  const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::ClaimListenPort());
  e = send(closed).error();
  EXPECT_TRUE(e.Is(federation::ErrBrokerUnreachable()));
  EXPECT_TRUE(e.Message().starts_with("could not reach broker: relay send: ")) << e.Message();

  broker_->Override("/relay/inbox", 401);
  e = relay::FetchInbox(ctx_, http_, me.auth(), broker_->URL(), me.tenant).error();
  EXPECT_TRUE(e.Is(federation::ErrBrokerUnauthorized()));
  EXPECT_EQ(e.Message(), "broker rejected this instance's credentials: broker inbox returned 401");
  e = relay::FetchInbox(ctx_, http_, brokerauth::Auth{}, broker_->URL(), me.tenant).error();
  EXPECT_TRUE(e.Message().starts_with("broker auth: brokerauth: ")) << "nothing sent without credentials";

  // The key directory.
  EXPECT_EQ(relay::GetEncryptionKey(ctx_, http_, broker_->URL(), peer).error().Message(),
            "tenant " + peer + " not in PKI directory");
  struct {
    std::string body;
    std::string error;
  } answers[] = {
      {R"({"encryption_key":")" + std::string(62, 'a') + "\"}", "invalid X25519 public key length 31"},
      {R"({"encryption_key":"zz"})", "parse encryption key hex: "},
      {R"({"encryption_key":""})", "tenant " + peer + " has no encryption key registered"},
      {"[", "could not reach broker: decode pki response: "},
  };
  for (const auto& a : answers) {
    broker_->Override("/pki/" + peer, 200, 0, a.body);
    auto r = relay::GetEncryptionKey(ctx_, http_, broker_->URL(), peer);
    ASSERT_FALSE(r.ok()) << a.body;
    EXPECT_TRUE(r.error().Message().starts_with(a.error)) << a.body << ": " << r.error().Message();
  }
  broker_->Override("/pki/" + peer, 403);
  EXPECT_TRUE(relay::GetEncryptionKey(ctx_, http_, broker_->URL(), peer).error().Is(federation::ErrBrokerUnauthorized()));
  auto bad = relay::GetEncryptionKey(ctx_, http_, broker_->URL(), "../relay/inbox");
  EXPECT_EQ(bad.error().Message(), "tenant id \"../relay/inbox\" is not a UUID");
  EXPECT_EQ(broker_->Requests().back()["path"], "/pki/" + peer) << "the refused id reached no URL";
}

// Hydration needs both the fake broker and a database.
class Hydrate : public data::testing::DataTest {
 protected:
  static void SetUpTestSuite() { broker_ = new FakeBroker(); }
  static void TearDownTestSuite() { delete broker_; }
  void SetUp() override {
    DataTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(broker_->ready());
    (void)broker_->Control("reset", nlohmann::json::object());
  }
  // A statement retiring `old_key` for `new_key`, signed by the peer's own signing key.
  std::pair<std::string, std::string> PeerStatement(const std::string& peer, const std::string& type,
                                                    const std::string& old_key, const std::string& new_key,
                                                    const std::string& at) {
    keyrotation::TransitionPayload p{peer, type, old_key, new_key, Time::ParseRFC3339(at).value()};
    std::string canon = p.Canonical().value();
    nlohmann::json sig = broker_->Control("sign", {{"tenant_id", peer}, {"message_b64", fedcrypto::Base64(canon)}});
    return {canon, sig["signature"]};
  }
  static nlohmann::json Entry(const std::string& type, const std::string& key, const std::string& from,
                              const std::string& revoked = "", const std::string& successor = "",
                              const std::pair<std::string, std::string>& stmt = {}) {
    return {{"key_type", type},         {"public_key", key},          {"active_from", from},
            {"revoked_at", revoked},    {"superseded_by", successor}, {"transition_signature", stmt.second},
            {"transition_payload", stmt.first}};
  }
  std::optional<Time> RevokedAt(const std::string& key) {
    auto row = Must(client_.TenantKey().Query().Where(data::tenantkey::PublicKey.EQ(key)).Only(ctx_));
    return row->RevokedAt;
  }
  static FakeBroker* broker_;
  net::HttpClient http_;
};
FakeBroker* Hydrate::broker_ = nullptr;

TEST_P(Hydrate, RecordsEveryEndAndOnlyProvenSuccessors) {
  nlohmann::json peer = broker_->NewPeer();
  const std::string id = peer["tenant_id"], old_pem = peer["public_key"], old_hex = peer["encryption_key"];
  const std::string new_pem = identity::EncodePubKeyPEM(std::string(32, '\x07')).value();  // any valid key
  const std::string t0 = "2024-01-01T00:00:00Z", t1 = "2024-02-01T00:00:00.25Z", t2 = "2024-03-01T00:00:00Z";
  const std::string te = "2024-01-15T00:00:00Z", early = "2023-06-01T00:00:00Z";  // the encryption key turned over while old_pem signed
  auto signing_stmt = PeerStatement(id, "signing", old_pem, new_pem, t1);
  auto enc_stmt = PeerStatement(id, "encryption", old_hex, "cc", te);
  auto forged = signing_stmt;
  forged.second = fedcrypto::Base64(std::string(64, 'f'));
  nlohmann::json keys = {
      // Encryption first in the answer: it is still checked against the signing history.
      Entry("encryption", old_hex, t0, te, "cc", enc_stmt),
      Entry("encryption", "cc", te),
      Entry("signing", old_pem, t0, t1, new_pem, signing_stmt),
      Entry("signing", new_pem, t1),
      // Older keys whose retirements are not proven: ended all the same, without a successor.
      Entry("signing", "forged-old", early, t2, "x", forged),
      Entry("signing", "unsigned-old", early, t2, "x"),
      Entry("signing", "mismatch-old", early, t1, "other-successor", signing_stmt),
      Entry("signing", "no-time", "yesterday"),
      Entry("signing", "bad-revocation", early, "soon"),
  };
  broker_->Control("history", {{"tenant_id", id}, {"keys", keys}});
  auto n = tenantkeys::HydrateFromBroker(ctx_, client_, http_, broker_->URL(), id);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 7) << "two proven retirements, three unproven ends and two active keys";
  EXPECT_EQ(RevokedAt(old_pem), Time::ParseRFC3339(t1).value());
  EXPECT_EQ(RevokedAt(old_hex), Time::ParseRFC3339(te).value());
  for (const char* unproven : {"forged-old", "unsigned-old", "mismatch-old"}) {
    auto row = Must(client_.TenantKey().Query().Where(data::tenantkey::PublicKey.EQ(unproven)).Only(ctx_));
    EXPECT_TRUE(row->RevokedAt) << unproven;
    EXPECT_EQ(row->SupersededBy, "") << unproven << ": no successor without a proof";
    EXPECT_EQ(row->TransitionPayload, "") << unproven;
  }
  EXPECT_FALSE(Must(client_.TenantKey().Query().Where(data::tenantkey::PublicKey.EQ("bad-revocation")).Only(ctx_))->RevokedAt)
      << "an end that does not parse leaves the key active";
  EXPECT_EQ(Must(client_.TenantKey().Query().Where(data::tenantkey::PublicKey.EQ("no-time")).Count(ctx_)), 0);
  EXPECT_EQ(Must(tenantkeys::ActiveAt(ctx_, client_, id, "signing", Time::ParseRFC3339(t1).value())), new_pem);

  const int64_t rows = Must(client_.TenantKey().Query().Count(ctx_));
  EXPECT_EQ(Must(tenantkeys::HydrateFromBroker(ctx_, client_, http_, broker_->URL(), id)), 7) << "again: same count";
  EXPECT_EQ(Must(client_.TenantKey().Query().Count(ctx_)), rows) << "and nothing new written";
}

TEST_P(Hydrate, UnknownTenantsFailuresAndRefusedIds) {
  const std::string id = Uuid::New().String();
  EXPECT_EQ(Must(tenantkeys::HydrateFromBroker(ctx_, client_, http_, broker_->URL(), id)), 0) << "404: nothing";
  EXPECT_EQ(Must(tenantkeys::HydrateFromBroker(ctx_, client_, http_, "", id)), 0);
  broker_->Override("/pki/" + id + "/history", 500);
  EXPECT_EQ(tenantkeys::HydrateFromBroker(ctx_, client_, http_, broker_->URL(), id).error().Message(),
            "tenantkeys: broker hydrate returned 500");
  EXPECT_FALSE(tenantkeys::HydrateFromBroker(ctx_, client_, http_, broker_->URL(), "a/../b").ok());
  EXPECT_EQ(Must(client_.TenantKey().Query().Count(ctx_)), 0);
}

NQ_DATA_BACKENDS(Hydrate);

}  // namespace
}  // namespace nq
