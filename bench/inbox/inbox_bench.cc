// Ingestion of 1,000 sealed share events (open the envelope, check the
// sender, its key in the local history and the signature, the replay
// record, the node lookup, the node with its audit row) beside the same
// 1,000 node rows inserted by raw SQL, each on a fresh SQLite file.
#include "../consortium/must.h"
#include "consortium/event.h"
#include "consortium/ingest.h"
#include "core/linelog.h"
#include "data/client.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/tenant.h"
#include "data/migrate/migrate.h"
#include "federation/envelope.h"
#include "federation/instance.h"
#include "federation/keyfiles.h"
#include "federation/tenantkeys.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace nq {
namespace {

// Envelopes sealed in Fixture and rows inserted by the raw loop share this count, so the items per
// second of the two benchmarks can be compared directly.
constexpr int kEvents = 1000;

using consortium::Must;

// Overload for calls that return a bare Error, beside the imported one that unwraps a result.
// Exiting at the first failure keeps a run with failed writes from reporting a rate.
void Must(Error e, const char* what) {
  if (e) {
    std::fprintf(stderr, "%s: %s\n", what, e.Message().c_str());
    std::exit(1);
  }
}

nlohmann::json Properties(int i) {
  nlohmann::json p = {{"value", "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250)}};
  for (int k = 0; k < 8; ++k) p["attr_" + std::to_string(k)] = "value " + std::to_string(k * i);
  return p;
}

// A fresh database file with the schema, our tenant and the peer as members
// of one consortium, and the peer's key in the history.
struct World {
  std::string path;
  // Optional because the client can be opened only once the constructor body has built `path`.
  std::optional<data::Client> db;
  Uuid primary = Uuid::New(), peer = Uuid::New(), consortium = Uuid::New();

  // The peer's key and both ids must be those the Fixture signed its events with, since ingestion
  // checks them against the rows written here. `primary` keeps its initializer and so differs in
  // every World.
  World(const std::string& peer_pem, const Uuid& peer_id, const Uuid& consortium_id)
      : peer(peer_id), consortium(consortium_id) {
    path = (std::filesystem::temp_directory_path() / ("nq-inbox-bench-" + std::to_string(::getpid()) + "-" +
                                                      Uuid::New().String() + ".db")).string();
    db.emplace(Must(data::Client::Open("sqlite3", path), "open sqlite"));
    const Context ctx = Context::Background();
    Must(db->Schema().Create(ctx), "schema");
    Must(db->Tenant().Create().SetID(primary).SetName("home").Save(ctx), "tenant");
    Must(db->Tenant().Create().SetID(peer).SetName("peer").Save(ctx), "peer");
    Must(db->Consortium().Create().SetID(consortium).SetName("c").SetSlug("c").SetDescription("").Save(ctx), "consortium");
    for (const Uuid& t : {primary, peer}) {
      // The Fixture signs its events before any World exists, so the join, like the key's start
      // below, is set back an hour (3600 * 10^9 ns) to come before them.
      Must(db->ConsortiumMembership().Create().SetConsortiumID(consortium).SetTenantID(t).SetRole("member")
               .SetJoinedAt(Time::Now().Add(-3600LL * 1000000000)).SetRevokedAt(Time()).Save(ctx), "membership");
    }
    Must(tenantkeys::BootstrapRow(ctx, *db, peer.String(), "signing", peer_pem, Time::Now().Add(-3600LL * 1000000000)),
         "history");
  }
  ~World() {
    (void)db->Close();
    // SQLite may leave "-wal" and "-shm" files beside the database. A name that does not exist is
    // no error to remove().
    for (const char* suffix : {"", "-wal", "-shm", ".key"}) std::filesystem::remove(path + suffix);
  }
};

// Members are initialized in the order they are declared, so `peer_key` has to stay above
// `peer_pem`, which is derived from it.
struct Fixture {
  std::shared_ptr<const fedcrypto::Ed25519Key> peer_key = Must(fedcrypto::Ed25519Key::Generate(), "peer key");
  std::shared_ptr<const fedcrypto::X25519Key> own = Must(fedcrypto::X25519Key::Generate(), "own key");
  Uuid peer = Uuid::New(), consortium = Uuid::New();
  std::string peer_pem = Must(identity::EncodePubKeyPEM(fedcrypto::View(peer_key->Public())), "pem");
  std::vector<relay::Envelope> envelopes;

  Fixture() {
    // Made from the seed of `peer_key`, so the signatures match the public key that each World
    // stores as `peer_pem`.
    auto signer = Must(ed25519::PrivateKey::FromSeed(peer_key->Seed()), "signer");
    for (int i = 0; i < kEvents; ++i) {
      nlohmann::ordered_json payload = {{"node_type_name", "hbi"}, {"node_id", Uuid::New().String()},
                                        {"properties", Properties(i)}, {"tlp", "green"}, {"status", "active"}};
      // Before `::` the name means the namespace; the bare `consortium` argument is this struct's
      // member.
      auto ev = Must(consortium::NewEvent(consortium::kShare, payload.dump(), consortium, peer), "event");
      auto signed_event = Must(consortium::Sign(ev, *signer), "sign");
      const std::string text = Must(consortium::EncodeSignedEvent(signed_event), "encode");
      relay::Envelope env;
      env.id = Uuid::New().String();
      env.sender_tenant_id = peer.String();
      // The signed text is sealed to `own`, whose key the ingesting identity must hold. The
      // recipient tenant stays unset here because its id is new in each World.
      env.ciphertext = consortium::Base64(Must(relay::EncryptPayload(own->Public(), text), "seal"));
      envelopes.push_back(std::move(env));
    }
  }
};

Fixture& Shared() {
  static Fixture f;  // built once, outside the timings
  return f;
}

void BM_IngestSealedShares(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    state.PauseTiming();
    // The same envelopes come back in every iteration, so each needs a new database: the replay
    // record of the previous one already holds them.
    auto w = std::make_unique<World>(f.peer_pem, f.peer, f.consortium);
    federation::InstanceIdentity id;
    id.SetEncryptionKey(f.own);
    id.SetSigningKey(Must(fedcrypto::Ed25519Key::Generate(), "own signing key"));
    id.SetTenant(w->primary);
    consortium::IngestDeps deps;
    // `deps` keeps plain pointers to the client and to `id`, so both must outlive the ingest loop;
    // `w` is reset only after it.
    deps.db = &*w->db;
    deps.identity = &id;
    const Context ctx = Context::Background();
    std::vector<relay::Envelope> inbox = f.envelopes;
    for (auto& env : inbox) env.recipient_tenant_id = w->primary.String();
    state.ResumeTiming();
    for (const auto& env : inbox) Must(consortium::IngestEnvelope(ctx, deps, env), "ingest");
    state.PauseTiming();
    w.reset();
    // The clock has to run again here, because the next pass, or the end of the loop, begins by
    // pausing it.
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_RawSqlNodeInserts(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    state.PauseTiming();
    auto w = std::make_unique<World>(f.peer_pem, f.peer, f.consortium);
    auto& drv = *w->db->config().driver;
    const Context ctx = Context::Background();
    const std::string tenant = w->primary.String(), consortium = w->consortium.String();
    state.ResumeTiming();
    // Building the JSON, drawing the ids and dumping the text are timed along with the insert. The
    // loop opens no transaction around its inserts.
    for (int i = 0; i < kEvents; ++i) {
      nlohmann::json props = Properties(i);
      props["share_event_id"] = Uuid::New().String();
      props["source_consortium_id"] = consortium;
      props["source_tenant_id"] = f.peer.String();
      props["source_node_id"] = Uuid::New().String();
      const Time now = Time::Now();
      Must(drv.Exec(ctx,
                    "INSERT INTO graph_nodes (id, created_at, updated_at, tlp, archived, type_name, properties, "
                    "verdict, draft, source_system, graph_node_org, graph_node_consortium) "
                    "VALUES (?, ?, ?, 'green', 0, 'ipv4-addr', ?, 'unknown', 0, 'relay_ingest', ?, ?)",
                    {Uuid::New().String(), now, now, props.dump(), tenant, consortium}),
           "insert");
    }
    state.PauseTiming();
    w.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

// Rates go by wall clock rather than CPU time, so time spent waiting for the disk counts too.
BENCHMARK(BM_IngestSealedShares)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawSqlNodeInserts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace nq

int main(int argc, char** argv) {
  nq::linelog::SetLevel(nq::linelog::Level::kWarn);  // one info line per event otherwise
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
