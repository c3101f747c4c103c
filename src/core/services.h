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
struct WebAuthnParty;
}
namespace nq::accounts::securityevent {
class Recorder;
}
namespace nq::googleauth {
class Client;
}
namespace nq::data {
class User;
}
namespace nq::email {
class Mailer;
}
namespace nq::heap {
class PromptReturns;
}  // namespace nq::heap
namespace nq::graph {
class FollowupQueue;
class ReadRowCache;
class AnswerTags;
}  // namespace nq::graph
namespace nq::automation {
class Registry;
class Runner;
}  // namespace nq::automation
namespace nq::consortium {
class StagedShares;
class MissedShares;
}  // namespace nq::consortium
namespace nq::audit {
class Writer;
}
namespace nq::svcclient {
class Slot;
}
namespace nq::federation {
class InstanceIdentity;
class BrokerState;
class InboxPoller;
}  // namespace nq::federation
namespace nq::tlpwhite {
class Syncer;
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

// What a new account brings to an invitation it accepts.
struct InviteAcceptance {
  std::string token;  // the plain invitation token
  std::string email;
  std::string username;
  std::string password_hash;
  std::string first_name;
  std::string last_name;
  std::string country_code;
  std::string company_name;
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
  // Outgoing e-mail: Resolve gives the sender of one operation, or none when
  // e-mail is off.
  email::Mailer* mailer = nullptr;
  const logger::Logger* log = nullptr;
  // The WebAuthn relying party and its ceremonies; null while WebAuthn is off.
  accounts::WebAuthnParty* webauthn = nullptr;
  // Google sign-in, its endpoints fixed at start-up.
  const googleauth::Client* google = nullptr;
  // Follow-ups of node creations (enrichment, watch lists), drained by a
  // background worker.
  graph::FollowupQueue* graph_followups = nullptr;
  // The graph reads' cache of rows (SQLite; bounded, least recently used
  // out first) and the ETags of their answers (both databases).
  graph::ReadRowCache* graph_read_rows = nullptr;
  graph::AnswerTags* graph_answer_tags = nullptr;
  // Freed memory handed back at once while heavy queries and imports run
  // (core/heap.h); null keeps the allocator's delay throughout.
  heap::PromptReturns* heap_returns = nullptr;
  // The automation actions of this build, and the tracked runs of them.
  const automation::Registry* automations = nullptr;
  automation::Runner* automation_runs = nullptr;
  // Accepts an invitation for a new account made through Google sign-in
  // (token, e-mail, user name, password hash, first and last name) and
  // answers the new user; refusals come back as http::Fail with the answer's
  // status and text. Unset while invitations are not part of the build.
  std::function<Result<std::shared_ptr<data::User>>(const Context&, const InviteAcceptance&)> accept_invite{};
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
  // Node shares waiting for their undo window, and the summary of shares
  // missed while the installation was away; null while not part of the run.
  consortium::StagedShares* staged_shares = nullptr;
  consortium::MissedShares* missed_shares = nullptr;
  // The relay inbox poller (its Trigger wakes a poll); null while federation
  // is not part of the run.
  federation::InboxPoller* inbox_poller = nullptr;
  // The TLP:WHITE feed's passes and graph syncs, with their caches and the
  // turns they take per tenant; null while not part of the run.
  tlpwhite::Syncer* tlp_white = nullptr;
  // This build's version text ("v0.222.0").
  std::string version{};
  // Describes the blob store in use, for the platform configuration answer;
  // unset while no durable store is open (an in-memory one).
  std::function<std::string()> describe_blob_store{};
  // The current rule-validation service client (empty while no message bus
  // was built); null while not part of the run.
  svcclient::Slot* validation = nullptr;
  // The skill runtime (run engine, registries, run store, run events), built
  // once after the identity is loaded; null while not part of the run.
  const aiskills::RuntimeBundle* skills = nullptr;
};

}  // namespace nq
