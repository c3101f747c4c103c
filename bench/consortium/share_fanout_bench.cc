// One node share delivered through the outbox to a consortium of 200 other
// members beside 200 direct relay sends of the same signed event, in one run.
// Both go through the same relay, which seals each envelope for real (X25519
// and AES-GCM) and keeps what it would send; the share adds the payload, the
// event's signature, the staged row, the member query, a row per member and
// the mark of each delivery.
#include "must.h"
#include "consortium/peer_outbox.h"
#include "consortium/share.h"
#include "consortium/writer.h"
#include "data/builders.h"
#include "data/client.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/migrate/migrate.h"
#include "federation/crypto.h"
#include "federation/envelope.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace nq::consortium {
namespace {

// Receivers only: the sender comes on top, so World creates 201 tenants for 200 deliveries.
constexpr int kMembers = 200;

// The signing key comes from a fixed seed, so each run signs with the same key. There is no
// encryption key, and the primary tenant is a default Uuid.
class SeedKeys final : public federation::InstallationKeys {
 public:
  SeedKeys() : key_(ed25519::PrivateKey::FromSeed(std::string(32, '\x2a')).value()) {}
  std::shared_ptr<const ed25519::PrivateKey> SigningKey() const override { return key_; }
  std::optional<federation::X25519PublicKey> EncryptionPublicKey() const override { return std::nullopt; }
  Uuid PrimaryTenant() const override { return Uuid(); }

 private:
  std::shared_ptr<const ed25519::PrivateKey> key_;
};

// Keys from a map, real sealing, sends kept in memory.
class SealingRelay final : public federation::Relay {
 public:
  // Only the public half of the new pair is kept. That is enough to seal an envelope; nothing here
  // opens one again.
  void Add(const std::string& tenant) { keys_[tenant] = fedcrypto::X25519Key::Generate().value()->Public(); }
  bool Present() const override { return true; }
  Result<federation::X25519PublicKey> GetEncryptionKey(const Context&, std::string_view,
                                                       std::string_view tenant) const override {
    // The broker address plays no part in the lookup. A tenant that was not passed to Add gets an
    // error, and that includes the sender, which World leaves out.
    auto it = keys_.find(std::string(tenant));
    if (it == keys_.end()) return NewError("no key");
    return it->second;
  }
  Result<std::string> EncryptPayload(const federation::X25519PublicKey& k, std::string_view bytes) const override {
    return relay::EncryptPayload(k, bytes);
  }
  Result<Sent> SendEnvelope(const Context&, std::string_view, std::string_view, std::string_view,
                            std::string_view, std::string_view sealed) const override {
    // Only the size is added up and the envelope itself is dropped, so memory does not grow with
    // the number of sends. Each call answers with the same fixed Sent.
    sent_bytes_ += sealed.size();
    return Sent{"m", 1};
  }
  // Mutable because SendEnvelope is const.
  mutable size_t sent_bytes_ = 0;

 private:
  std::map<std::string, federation::X25519PublicKey> keys_;
};

struct World {
  data::Client db;
  SeedKeys keys;
  SealingRelay relay;
  Uuid consortium, sender;
  std::shared_ptr<data::GraphNode> node;
  std::vector<std::string> members;

  World() : db(Must(data::Client::Open("sqlite3", ":memory:"), "open sqlite")) {
    const Context ctx = Context::Background();
    // This has to come before the first row is saved. A key that is already set stays in place.
    if (!data::seal::HasKey()) data::seal::SetKey(std::vector<uint8_t>(32, 7));  // the outbox seals what it keeps
    if (Error e = db.Schema().Create(ctx)) {
      std::fprintf(stderr, "migrate: %s\n", e.Message().c_str());
      std::exit(1);
    }
    consortium = Must(db.Consortium().Create().SetName("c").SetSlug("c").SetDescription("").Save(ctx), "consortium")->ID;
    // The loop runs from 0 to kMembers inclusive. Tenant 0 becomes the owner and the sender;
    // tenants 1 to 200 become members, and each gets a relay key and an entry in members.
    for (int i = 0; i <= kMembers; ++i) {
      const Uuid t = Must(db.Tenant().Create().SetName("t" + std::to_string(i)).Save(ctx), "tenant")->ID;
      Must(db.ConsortiumMembership().Create().SetJoinedAt(Time::Now()).SetRevokedAt(Time()).SetRole(i ? "member" : "owner")
               .SetConsortiumID(consortium).SetTenantID(t).Save(ctx), "membership");
      if (i == 0) {
        sender = t;
        continue;
      }
      relay.Add(t.String());
      members.push_back(t.String());
    }
    nlohmann::json props = nlohmann::json::object();
    // Twenty properties, p0 to p19, give the shared node a payload of some size.
    for (int i = 0; i < 20; ++i) props["p" + std::to_string(i)] = "value of property " + std::to_string(i);
    node = Must(db.GraphNode().Create().SetTypeName("hbi").SetOrgID(sender).SetTLP("amber").SetProperties(props)
                    .Save(ctx), "node");
  }
  // The Federation points into this World and must not outlive it. The broker is left unset, so a
  // caller that needs one fills it in, as BM_ShareTo200Members does.
  Federation Fed() {
    Federation f;
    f.db = &db;
    f.keys = &keys;
    f.relay = &relay;
    return f;
  }
};

World& TheWorld() {
  // Both benchmarks call this before their timed loop, so the setup is not measured and both work
  // on the same node and members.
  static World* w = new World();  // lives for the benchmark process
  return *w;
}

void BM_ShareTo200Members(benchmark::State& state) {
  World& w = TheWorld();
  const PeerOutbox outbox(std::chrono::seconds(0));  // due at once
  Federation fed = w.Fed();
  fed.broker = "http://broker.bench";
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto staged = outbox.StageShare(ctx, w.db, fed, w.consortium, w.sender, *w.node);
    if (!staged.ok()) state.SkipWithError(staged.error().Message().c_str());
    auto n = outbox.Pass(ctx, fed);
    // Pass has to report exactly 201 for one share; a lower or a higher count marks the run as
    // failed.
    if (!n.ok() || *n != kMembers + 1) state.SkipWithError("the share was not delivered to every member");
  }
  // Counts 200 items per iteration, as the direct sends do, so the two rates compare per member.
  state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_ShareTo200Members)->Unit(benchmark::kMillisecond);

void BM_200DirectSends(benchmark::State& state) {
  World& w = TheWorld();
  const Context ctx = Context::Background();
  // The event is built, signed and encoded once, ahead of the loop. The loop therefore times just
  // the key lookup, the sealing and the send.
  const std::string bytes =
      EncodeSignedEvent(
          Sign(NewEvent(kShare, SharedNodePayload(*w.node, "active"), w.consortium, w.sender).value(),
               *w.keys.SigningKey())
              .value())
          .value();
  const std::string sender = w.sender.String(), consortium = w.consortium.String();
  for (auto _ : state) {
    for (const std::string& m : w.members) {
      auto key = w.relay.GetEncryptionKey(ctx, "http://broker.bench", m);
      // Each member has its own key, so the same bytes are sealed again for each one. The lookup
      // finds a key because World fills members and the relay's keys together.
      auto sealed = w.relay.EncryptPayload(*key, bytes);
      auto sent = w.relay.SendEnvelope(ctx, "http://broker.bench", sender, m, consortium, *sealed);
      benchmark::DoNotOptimize(sent);
    }
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_200DirectSends)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nq::consortium

BENCHMARK_MAIN();
