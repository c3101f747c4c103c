// The broker's directory and invitation registry against the fake broker
// (every request signed and checked there): the directory's cache under an
// injected clock and the publish and withdraw answers; the registration of an
// invitation and its 2 s wait; the lookup's retry rule and the remote
// acceptance with what it records, on each database.
#include "consortium/peer_outbox.h"
#include "consortium/directory.h"
#include "consortium/fakes.h"
#include "consortium/peer_message.h"
#include "consortium/remote_invites.h"
#include "consortium/service.h"

#include "accounts/signin/password.h"
#include "core/http_client.h"
#include "core/scheduler.h"
#include "data/data_fixture.h"
#include "data/gen/peer_delivery.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_invite.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/tenant.h"
#include "support/fake_broker.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <thread>

namespace nq::consortium {
namespace {

using data::testing::DataTest;
using nlohmann::json;
using testing::FakeKeys;
using testing::FakeRelay;
using testsupport::FakeBroker;

const Uuid kInstallation = Uuid::MustParse("00000000-0000-4000-8000-0000000000aa");
const Uuid kOrigin = Uuid::MustParse("00000000-0000-4000-8000-0000000000cc");

std::string Hex(const std::array<uint8_t, 32>& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) out += {d[c >> 4], d[c & 15]};
  return out;
}

// The fake broker trusting the fixed key as the installation's.
void Trust(const FakeBroker& b) {
  const FakeKeys keys;
  b.Control("trust", {{"tenant_id", kInstallation.String()}, {"public_key_hex", Hex(keys.SigningKey()->Public())}});
}

// The broker's requests to `path`, each checked to carry a verified signature.
size_t SignedCalls(const FakeBroker& b, const std::string& path) {
  size_t n = 0;
  for (const auto& r : b.Requests()) {
    if (r["path"] != path) continue;
    EXPECT_EQ(r["verified"], true) << r.dump();
    ++n;
  }
  return n;
}

void Script(const FakeBroker& b, const std::string& method, const std::string& path, const json& responses) {
  b.Control("script", {{"method", method}, {"path", path}, {"responses", responses}});
}

class DirectoryAtTheBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.ready());
    Trust(broker_);
  }
  brokerauth::Auth Auth() const {
    const FakeKeys keys;
    const auto& raw = keys.SigningKey()->bytes();
    return {fedcrypto::Ed25519Key::FromSeed(std::string_view(reinterpret_cast<const char*>(raw.data()), 32)).value(),
            kInstallation.String()};
  }
  federation::DirectoryPublisher::Entry Entry(const std::string& visibility, const std::string& url = "https://nq") {
    return {Uuid::MustParse("00000000-0000-4000-8000-0000000000d1"), "D", "d", "", visibility, url, 3, kInstallation,
            Time::Now()};
  }

  FakeBroker broker_;
  net::HttpClient http_;
  Time now_ = Time::Now();
  BrokerDirectory dir_{http_, [this] { return Auth(); }, [this] { return now_; }};
};

TEST_F(DirectoryAtTheBroker, PublishAndWithdrawAnswers) {
  const Context ctx = Context::Background();
  const std::string url = broker_.URL();
  // Nothing is sent for these, and each reports success.
  EXPECT_FALSE(dir_.Publish(ctx, "", Entry("public")));
  EXPECT_FALSE(dir_.Publish(ctx, url, Entry("private")));
  EXPECT_FALSE(dir_.Publish(ctx, url, Entry("public", "")));
  EXPECT_FALSE(dir_.Unpublish(ctx, "", Entry("public").consortium));
  EXPECT_EQ(broker_.Requests().size(), 0u);
  EXPECT_FALSE(dir_.Publish(ctx, url, Entry("public_auto_join")));
  ASSERT_EQ(SignedCalls(broker_, "/consortium/publish"), 1u);
  const json row = broker_.Control("requests")[0];
  EXPECT_EQ(json::parse(row["body"].get<std::string>())["active_members"], 3);
  // 201 is a publication's success but a withdrawal's failure.
  Script(broker_, "POST", "/consortium/publish", {{{"status", 201}}});
  EXPECT_FALSE(dir_.Publish(ctx, url, Entry("public")));
  const std::string path = "/consortium/unpublish/" + Entry("public").consortium.String();
  Script(broker_, "POST", path, {{{"status", 201}, {"body", "made"}}});
  EXPECT_EQ(dir_.Unpublish(ctx, url, Entry("public").consortium).Message(), "broker returned status 201: made");
  EXPECT_FALSE(dir_.Unpublish(ctx, url, Entry("public").consortium));
  EXPECT_EQ(SignedCalls(broker_, path), 2u);
}

TEST_F(DirectoryAtTheBroker, FetchesThroughTheCache) {
  const Context ctx = Context::Background();
  const std::string url = broker_.URL();
  EXPECT_TRUE(dir_.Fetch(ctx, "").rows.empty());
  // Before any success every call asks; JSON null is a success that caches nothing.
  Script(broker_, "GET", "/consortium/directory", {{{"status", 500}, {"body", "down"}}, {{"status", 200}, {"body", "null"}}});
  EXPECT_EQ(dir_.Fetch(ctx, url).error.Message(), "broker returned status 500: down");
  EXPECT_FALSE(dir_.Fetch(ctx, url).error);
  EXPECT_FALSE(dir_.Fetch(ctx, url).error);  // an empty list, now cached
  EXPECT_EQ(SignedCalls(broker_, "/consortium/directory"), 3u);
  broker_.Control("directory", {{"rows", {{{"id", "x"}, {"name", "X"}, {"active_members", 2}}}}});
  now_ = now_.Add(int64_t{59} * 1000000000);
  EXPECT_TRUE(dir_.Fetch(ctx, url).rows.empty());  // within 60 s: the cached empty list
  EXPECT_EQ(SignedCalls(broker_, "/consortium/directory"), 3u);
  now_ = now_.Add(int64_t{1} * 1000000000);
  auto got = dir_.Fetch(ctx, url);  // 60 s after the last attempt: asked again
  ASSERT_EQ(got.rows.size(), 1u);
  EXPECT_EQ(got.rows[0].active_members, 2);
  EXPECT_EQ(SignedCalls(broker_, "/consortium/directory"), 4u);
  // A failure after a success: the last good rows with the error, then served
  // from the cache without a call.
  dir_.InvalidateCache();
  Script(broker_, "GET", "/consortium/directory", {{{"status", 502}, {"body", "gw"}}});
  EXPECT_TRUE(dir_.Fetch(ctx, url).error);
  got = dir_.Fetch(ctx, url);
  EXPECT_EQ(got.rows.size(), 1u);
  EXPECT_EQ(got.error.Message(), "broker returned status 502: gw");
  EXPECT_EQ(SignedCalls(broker_, "/consortium/directory"), 5u);
}

class RemoteInvites : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(broker_.ready());
    Trust(broker_);
    tenant_ = Must(client_.Tenant().Create().SetName("invitee").Save(ctx_))->ID;
  }
  // A registration that outlasts its wait runs on until the scheduler stops.
  void TearDown() override {
    workers_.Stop();
    DataTest::TearDown();
  }
  Federation Fed() {
    static const FakeKeys keys{kInstallation};
    static const net::HttpClient http;
    Federation f;
    f.db = &client_;
    f.keys = &keys;
    f.relay = &relay_;
    f.http = &http;
    f.scheduler = &workers_;
    return f;
  }
  // An invitation of `consortium` (not held here) registered with the broker
  // under `hash`.
  void Registered(const std::string& hash, const Uuid& consortium, const std::string& passphrase = "") {
    data::ConsortiumInvite inv;
    inv.ID = invite_;
    inv.ExpiresAt = Time::Now().Add(int64_t{3600} * 1000000000);
    if (!passphrase.empty()) inv.PassphraseHash = accounts::HashPassword(passphrase).value();
    ASSERT_FALSE(RegisterBrokerInvite(ctx_, Fed(), broker_.URL(), inv, hash, "Ring", consortium, kOrigin, "about"));
  }
  std::string PendingNote(const Uuid& consortium) {
    auto rows = Must(client_.ConsortiumMembership().Query()
                         .Where({data::consortiummembership::Consortium.HasWith({data::consortium::ID(consortium)})})
                         .All(ctx_));
    if (rows.size() != 1 || !rows[0]->JoinedAt.IsZero()) return "no single pending row";
    return rows[0]->Note;
  }

  FakeBroker broker_;
  FakeRelay relay_{{"00000000-0000-4000-8000-00000000dead"}};
  scheduler::Scheduler workers_;
  Uuid tenant_;
  const Uuid invite_ = Uuid::MustParse("00000000-0000-4000-8000-0000000000e1");
};

TEST_P(RemoteInvites, RegistrationOkTimeoutAndError) {
  auto invite = std::make_shared<data::ConsortiumInvite>();
  invite->ID = invite_;
  invite->ExpiresAt = Time::Now();
  const Uuid consortium = Uuid::New();
  const auto reg = [&] {
    const Uuid queued = Must(QueueForSending(ctx_, client_, kDeliveryInviteRegistration, consortium, kOrigin, invite_,
                                             InviteRegistrationBody(*invite, "h1", "Ring", consortium, kOrigin, "")));
    return RegisterInviteWithBroker(Fed(), broker_.URL(), invite_, queued);
  };
  const Registration ok = reg();
  EXPECT_EQ(ok.status, "ok");
  EXPECT_EQ(SignedCalls(broker_, "/invite/register"), 1u);
  const json body = json::parse(broker_.Requests()[0]["body"].get<std::string>());
  EXPECT_EQ(body["origin_tenant_id"], kOrigin.String());
  EXPECT_EQ(body["passphrase_hash"], "");
  // Each registration is a delivery: sent once it went, tried again after an
  // outage, given up after a refusal.
  const auto states = [&] {
    std::vector<std::string> out;
    for (const auto& d : Must(client_.PeerDelivery().Query().Order(data::peerdelivery::CreatedAt.Asc()).All(ctx_))) {
      out.push_back(d->DeliveryState.String() + "/" + std::to_string(d->Attempts));
    }
    return out;
  };
  EXPECT_EQ(states(), (std::vector<std::string>{"delivered/0"}));
  for (const auto& [status, want] : std::vector<std::pair<int, std::string>>{{500, "waiting/1"}, {400, "failed/1"}}) {
    Script(broker_, "POST", "/invite/register", {{{"status", status}, {"body", "nope"}}});
    const Registration failed = reg();
    EXPECT_EQ(failed.status, "error");
    EXPECT_EQ(failed.error, "broker returned status " + std::to_string(status) + ": nope");
    EXPECT_EQ(states().back(), want);
  }
  Script(broker_, "POST", "/invite/register", {{{"status", 200}, {"delay_ms", 2600}}});
  EXPECT_EQ(reg().status, "timeout");
}

TEST_P(RemoteInvites, LookupRetriesOnlyAnUnreachableBroker) {
  const std::string path = "/invite/h2";
  const Uuid consortium = Uuid::New();
  Registered("h2", consortium);
  struct Case {
    json script;
    Error want;  // none: accepted
    size_t calls;
  };
  const std::vector<Case> cases = {
      {{{{"status", 403}}}, federation::ErrBrokerUnauthorized(), 1},
      {{{{"status", 410}}}, ErrInviteNotFoundOrExpired(), 1},
      {{{{"status", 404}}}, ErrInviteNotFoundOrExpired(), 1},
      {{{{"status", 200}, {"body", "<html>"}}, {{"status", 503}}, {{"status", 502}}}, federation::ErrBrokerUnreachable(), 3},
      {{{{"status", 503}}, {{"status", 503}}}, Error(), 3},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    Script(broker_, "GET", path, c.script);
    auto got = AcceptRemoteInvite(ctx_, Fed(), broker_.URL(), "h2", "", tenant_);
    if (c.want) {
      ASSERT_FALSE(got.ok()) << c.script.dump();
      EXPECT_EQ(got.error(), c.want) << c.script.dump() << ": " << got.error().Message();
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, invite_);
    }
    seen += c.calls;
    EXPECT_EQ(SignedCalls(broker_, path), seen) << c.script.dump();
  }
  // The accepted one told the origin through the relay and keeps only the
  // consortium and a pending row naming the origin tenant.
  ASSERT_EQ(relay_.SentEnvelopes().size(), 1u);
  const auto sent = relay_.SentEnvelopes()[0];
  EXPECT_EQ(sent.recipient, kOrigin.String());
  EXPECT_EQ(sent.sender, tenant_.String());
  EXPECT_EQ(sent.consortium, "");
  // Signed by the installation's key, with the token's hash as proof.
  json msg = json::parse(sent.sealed.substr(std::string("sealed:").size()));
  const FakeKeys keys;
  const auto pub = keys.SigningKey()->Public();
  const std::string pub_b64 = Base64(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
  const SenderKeyAt installation_key = [&](const Context&, const std::string& who, const Time&, bool) {
    return Result<std::string>(who == tenant_.String() ? pub_b64 : std::string());
  };
  EXPECT_FALSE(VerifyPeerMessage(ctx_, installation_key, msg, tenant_.String()));
  EXPECT_TRUE(Time::ParseRFC3339(msg.value("signed_at", "")).ok());
  msg.erase("signed_at");
  msg.erase("signature");
  EXPECT_EQ(msg, (json{{"type", "consortium_invite_accept"}, {"invite_id", invite_.String()},
                       {"invitee_tenant_id", tenant_.String()}, {"token_hash", "h2"}}));
  auto held = Must(client_.Consortium().Get(ctx_, consortium));
  EXPECT_EQ(held->Visibility, "private");
  EXPECT_EQ(held->Name, "Ring");
  EXPECT_EQ(PendingNote(consortium), kOrigin.String());
  // No broker at all: unreachable after three attempts.
  auto gone = AcceptRemoteInvite(ctx_, Fed(), "http://127.0.0.1:1", "h2", "", tenant_);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), federation::ErrBrokerUnreachable());
}

TEST_P(RemoteInvites, PassphraseOriginKeyAndMissingConsortium) {
  Registered("h3", Uuid::New(), "open sesame");
  for (const char* wrong : {"", "open"}) {
    auto r = AcceptRemoteInvite(ctx_, Fed(), broker_.URL(), "h3", wrong, tenant_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrIncorrectPassphrase());
  }
  // An origin without a key in the broker's directory: nothing is sent.
  FakeRelay keyless{{kOrigin.String()}};
  Federation fed = Fed();
  fed.relay = &keyless;
  auto r = AcceptRemoteInvite(ctx_, fed, broker_.URL(), "h3", "open sesame", tenant_);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("fetching origin encryption key: "));
  EXPECT_TRUE(keyless.SentEnvelopes().empty());
  // A record without a consortium: the message goes, nothing is recorded.
  Registered("h4", Uuid());
  broker_.Control("script", {{"method", "GET"}, {"path", "/invite/h4"}, {"responses", json::array()}});
  const auto before = Must(client_.ConsortiumMembership().Query().Count(ctx_));
  ASSERT_TRUE(AcceptRemoteInvite(ctx_, Fed(), broker_.URL(), "h4", "", tenant_).ok());
  EXPECT_EQ(relay_.SentEnvelopes().size(), 1u);
  EXPECT_EQ(Must(client_.ConsortiumMembership().Query().Count(ctx_)), before);
}

NQ_DATA_BACKENDS(RemoteInvites);

// Detached broker work always has an owner that waits for it: the scheduler,
// whose Stop joins it, or else the caller itself.
TEST(RunDetached, WorkHasEndedWhenItsOwnerReturns) {
  for (bool with_scheduler : {false, true}) {
    SCOPED_TRACE(with_scheduler);
    scheduler::Scheduler workers;
    Federation fed;
    if (with_scheduler) fed.scheduler = &workers;
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto had_deadline = std::make_shared<std::atomic<bool>>(false);
    RunDetached(fed, "test work", std::chrono::seconds(5), [started, done, had_deadline](const Context& ctx) {
      *started = true;
      *had_deadline = ctx.Deadline().has_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      *done = true;
    });
    if (with_scheduler) {
      // Stop drops a pass that has not begun; one that runs is waited for.
      for (int i = 0; i < 10000 && !*started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_TRUE(*started);
      workers.Stop();
    }
    EXPECT_TRUE(*done);
    EXPECT_TRUE(*had_deadline);
  }
}

}  // namespace
}  // namespace nq::consortium
