// The process-wide services that `serve` builds once during start-up and hands
// to every feature's route registration (`Register(http::Router&, const
// Services&)`) and background task. A feature reads what it needs from here;
// nothing below is reached through a global. Pointers are null when the
// service is not part of this run (for example no database for a bare app in
// a test).
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/federation.h"

#include <functional>
#include <memory>
#include <string>

namespace nq::data {
class Client;
class PlatformConfig;
}  // namespace nq::data
namespace nq::events {
class Hub;
}
namespace nq::scheduler {
class Scheduler;
}
namespace nq::logger {
class Logger;
}
namespace nq::fedcrypto {
class Ed25519Key;
}  // namespace nq::fedcrypto
namespace nq::aiskills {
struct RuntimeBundle;
}  // namespace nq::aiskills
namespace nq::net {
class HttpClient;
struct AddressPolicy;
}  // namespace nq::net
namespace nq::settings {
struct Settings;
}
namespace nq::accounts {
struct Slot;
}
namespace nq::accounts::securityevent {
class Recorder;
}
namespace nq::heap {
class PromptReturns;
}  // namespace nq::heap
namespace nq::graph {
class FollowupQueue;
struct Slot;
}  // namespace nq::graph
namespace nq::feeds {
class Poller;
}
namespace nq::automation {
struct Slot;
}  // namespace nq::automation
namespace nq::consortium {
class PeerOutbox;
class MissedShares;
}  // namespace nq::consortium
namespace nq::audit {
class Writer;
}
namespace nq::federation {
class InstanceIdentity;
class BrokerState;
}  // namespace nq::federation
namespace nq::tlpwhite {
class Syncer;
}
namespace nq::attribution {
class Key;
}
namespace nq::sharedinsightsvc {
class ClientInForce;
}
namespace nq::enrichment {
class Service;
}
namespace nq::watchlist {
class Matcher;
}
namespace nq::blobstore {
class Store;
}
namespace nq::plugin {
class WasmCompileCache;
}
namespace nq::dashboard {
class Cache;
}
namespace nq::yaraci {
class Runner;
}
namespace nq::svcclient {
class Slot;
}
namespace nq::bountyartifact {
class Artifacts;
}
namespace nq::stripeutil {
class Client;
}
namespace nq::payout {
class Turns;
}

namespace nq {

struct ServeOptions;

// The rate limiters in use.
struct RateLimits {
  // Replaces the sign-in and the query limiter (maxima per minute; 0 or less
  // keeps that limiter).
  std::function<void(int login_per_min, int query_per_min)> configure;
  // Drops idle keys from every limiter.
  std::function<void()> sweep;
};

// Reads the platform configuration record, creating it on first use.
using PlatformConfigReader = std::function<Result<std::shared_ptr<data::PlatformConfig>>(const Context&)>;

// Where the key that seals secret fields came from. The key itself is held by
// the data layer, which seals and opens with it.
struct SealingKey {
  std::string path;       // the key file; empty for a key of this run or from the environment
  bool from_env = false;  // NQDB_SEAL_KEY
  bool created = false;   // made by this start
};

struct Services {
  const ServeOptions* options = nullptr;
  // The settings start-up settled (also published process-wide for the code
  // that cannot be handed them yet: settings::Get).
  const settings::Settings* settings = nullptr;
  const data::Client* db = nullptr;
  events::Hub* hub = nullptr;
  scheduler::Scheduler* scheduler = nullptr;
  const RateLimits* limits = nullptr;
  PlatformConfigReader platform_config{};
  const SealingKey* sealing_key = nullptr;
  net::HttpClient* http = nullptr;
  // The addresses outbound requests to tenant-given servers may reach
  // (--outbound-allow-cidrs); net::MakeAddressGuard over it guards a request.
  const net::AddressPolicy* outbound_policy = nullptr;
  const logger::Logger* log = nullptr;
  // Follow-ups of node creations (enrichment, watch lists), drained by a
  // background worker.
  graph::FollowupQueue* graph_followups = nullptr;
  // Freed memory handed back at once while heavy queries and imports run
  // (core/heap.h); null keeps the allocator's delay throughout.
  heap::PromptReturns* heap_returns = nullptr;
  // What federation gives: the installation's keys, the consortium ledger,
  // the relay and the broker's directory; inert until federation fills them.
  const federation::InstallationKeys* installation_keys = &federation::NoKeys();
  const federation::ConsortiumLedger* consortium_ledger = &federation::NoLedger();
  // The audit ledger; the no-op ledger until start-up connects one.
  const federation::AuditLedger* audit_ledger = &federation::NoAuditLedger();
  // The writers of the audit trail (audit/writer.h): started with the
  // background workers, stopped after them; null when nothing is audited.
  audit::Writer* audit_writer = nullptr;
  // The security-event recorder (accounts/security_events): started once the
  // database is open, stopped after the background workers; requests reach it
  // through the App's base context. Null when nothing is recorded.
  accounts::securityevent::Recorder* security_events = nullptr;
  const federation::Relay* relay = &federation::NoRelay();
  const federation::DirectoryPublisher* directory = &federation::NoDirectory();
  // The installation's federation identity (keys, primary tenant, broker
  // address) and the outcome of its last broker registration.
  federation::InstanceIdentity* identity = nullptr;
  federation::BrokerState* broker_state = nullptr;
  // The outbox of deliveries to peers (staged shares among them), and the summary of shares
  // missed while the installation was away; null while not part of the run.
  consortium::PeerOutbox* peer_outbox = nullptr;
  consortium::MissedShares* missed_shares = nullptr;
  // The TLP:WHITE feed's passes and graph syncs, with their caches and the
  // turns they take per tenant; null while not part of the run.
  tlpwhite::Syncer* tlp_white = nullptr;
  // The feature modules' slots: what a module builds at start-up and hands to
  // others (its `build` in api/<feature>/module.cc); null while the module
  // is not part of the run.
  const accounts::Slot* accounts = nullptr;
  const graph::Slot* graph = nullptr;
  const automation::Slot* automation = nullptr;
  // The key of the contributors' pseudonymous codes (insight/attribution.h),
  // set once from the platform configuration at start-up.
  attribution::Key* attribution = nullptr;
  // The client of the hosted insight publishing service in force, swapped
  // under its lock (insight/publishing_client.h); null while not part of the run.
  sharedinsightsvc::ClientInForce* publishing = nullptr;
  // The intelligence feeds' polls, with the turns they take per tenant; null
  // while not part of the run.
  feeds::Poller* feeds = nullptr;
  // Enrichment: its sources and throttle, the network-indicator linker the
  // graph fills, and the pool of background runs; null while not part of the run.
  enrichment::Service* enrichment = nullptr;
  // The consortium watch lists' matcher with its cache of compiled
  // expressions; null while not part of the run.
  watchlist::Matcher* watchlist = nullptr;
  // The compiled WebAssembly plug-ins, by the SHA-256 of their bytes and
  // bounded in bytes; null while enrichment is not part of the run.
  plugin::WasmCompileCache* wasm_cache = nullptr;
  // The tenant dashboard's per-tenant overview cache (30 s); null while not
  // part of the run.
  dashboard::Cache* dashboard_cache = nullptr;
  // This build's version text ("v0.222.0").
  std::string version{};
  // The process-wide blob store (sealed samples, artifacts); memory unless
  // start-up opened a directory or an object store. Null while not part of the run.
  const blobstore::Store* blobs = nullptr;
  // The bounties' encrypted artifacts over the blob store; null while the
  // marketplace is not part of the run.
  const bountyartifact::Artifacts* bounty_artifacts = nullptr;
  // The CI of submitted YARA rules; null while the marketplace is not part of the run.
  yaraci::Runner* yara_ci = nullptr;
  // The rule-validation service's client slot (empty while no message bus
  // was built); null while validation is not part of the run.
  const svcclient::Slot* validation = nullptr;
  // The one payment provider client, made by the marketplace from the keys
  // the platform configuration held at start; null without an HTTP client.
  const stripeutil::Client* stripe = nullptr;
  // Serialises the payouts of one bounty; null while the marketplace is not part of the run.
  payout::Turns* payout_turns = nullptr;
  // Describes the blob store in use, for the platform configuration answer;
  // unset while none is open.
  std::function<std::string()> describe_blob_store{};
  // The skill runtime (run engine, registries, run store, run events), built
  // by the skills module once the identity is loaded; null while not part of the run.
  const aiskills::RuntimeBundle* skills = nullptr;
  // Run by a signing-key rotation once the new key is in force, with the old
  // and the new key: re-seals what is sealed under a key derived from the
  // signing key (the AI providers' keys). Unset while nothing needs it.
  std::function<Error(const fedcrypto::Ed25519Key& old_key, const fedcrypto::Ed25519Key& new_key)>
      signing_key_rotated{};
};

}  // namespace nq
