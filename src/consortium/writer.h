// Writing consortium events: the writer every consortium operation calls, the
// store of events received from peers, the broker's cosignature and the
// fan-out of a payload to the other active members. What federation gives
// (keys, ledger, relay, broker address) comes in one `Federation` made from
// the process services.
#pragma once

#include "consortium/event.h"
#include "core/context.h"
#include "core/error.h"
#include "core/federation.h"
#include "core/services.h"
#include "core/uuid.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::net {
class HttpClient;
}
namespace nq::data {
class Client;
}
namespace nq::scheduler {
class Scheduler;
}
namespace nq::federation {
class InstanceIdentity;
}

namespace nq::consortium {

struct Federation {
  const data::Client* db = nullptr;
  const federation::InstallationKeys* keys = &federation::NoKeys();
  const federation::ConsortiumLedger* ledger = &federation::NoLedger();
  const federation::Relay* relay = &federation::NoRelay();
  const federation::DirectoryPublisher* directory = &federation::NoDirectory();
  const net::HttpClient* http = nullptr;
  std::string broker;  // the broker's address; empty while federation is off
  RandomFill random = SystemRandom;
  // Where detached broker work runs (the invitation's registration, the
  // approval's relay); on the caller's thread when none is given.
  scheduler::Scheduler* scheduler = nullptr;
  // The installation's identity, the signer of its own broker requests; none
  // outside a server.
  const federation::InstanceIdentity* identity = nullptr;

  static Federation Of(const Services& s);
};

// Builds, signs, optionally cosigns and appends one event. Nothing (and no
// error) without an installation signing key. Only a payload that cannot be
// written, a failed signature or a failed encoding is an error; broker and
// ledger trouble is logged and counted, and the event is still answered.
// `broker` is empty for every type but "removal" and "dissolution".
Result<std::optional<SignedEvent>> AppendSigned(const Context& ctx, const Federation& fed, const EventType& type,
                                                const Result<std::string>& payload, bool create_db,
                                                const std::string& broker, const Uuid& consortium,
                                                const Uuid& sender);

// Builds and signs one event, without cosignature or ledger; nothing (and no
// error) without an installation signing key. The event's id is `event_id`
// when given (an event that is sent again under the same id, so that the
// receiver applies it once), else a new random one.
Result<std::optional<SignedEvent>> SignEvent(const Federation& fed, const EventType& type,
                                             const Result<std::string>& payload, const Uuid& consortium,
                                             const Uuid& sender, const std::optional<Uuid>& event_id = std::nullopt);

// Appends a signed event (its encoded bytes) to the consortium's ledger.
Error AppendToLedger(const Context& ctx, const Federation& fed, const SignedEvent& s, std::string_view value);

// Stores an event received from a peer in this installation's ledger.
Error AppendReceivedEvent(const Context& ctx, const Federation& fed, const SignedEvent& s);

// Asks the broker to cosign; on success the event's broker_signature is set.
Error RequestBrokerCosign(const Context& ctx, const net::HttpClient& http, const std::string& broker,
                          SignedEvent* s);

struct RelayCounts {
  int sent = 0;
  int skipped = 0;
};
// The tenants of the consortium's active members other than `sender`.
Result<std::vector<Uuid>> OtherActiveMembers(const Context& ctx, const data::Client& db, const Uuid& consortium,
                                             const Uuid& sender);

// Seals `payload` for one member and sends it through the relay.
Error SendToMember(const Context& ctx, const Federation& fed, const std::string& broker, const std::string& payload,
                   const Uuid& consortium, const Uuid& sender, const Uuid& recipient);

// Work that follows a committed change failed: one line on standard output
// (as the consortium routes print their failures) and the follow-up metric.
void ReportFollowUpFailure(std::string_view step, const std::string& line);

// AppendSigned after a committed change: a failure is the line "[consortium]
// <what> failed: <error>" (on standard output from a route handler, else on
// the plain line log) and counted; it never fails the change.
enum class ReportTo { kStdout, kLog };

// An audit row after a committed change, under a context of its own; a
// failure is logged and counted, never answered.
void RecordAudit(const data::Client& db, const std::string& action, const std::string& resource_type,
                 const Uuid& resource, const Uuid& actor, const Uuid& tenant, const std::string& payload = "{}");
void RecordEvent(const Context& ctx, const Federation& fed, const char* what, ReportTo to, const EventType& type,
                 const Result<std::string>& payload, bool create_db, const std::string& broker, const Uuid& consortium,
                 const Uuid& sender);

}  // namespace nq::consortium
