// Ingestion of one relay envelope, the receiving side of a consortium:
// refused unless it names our primary tenant as recipient, opened with the
// installation's current encryption key, recognised by its top-level `type`
// and handed on. Peer consortium messages go to consortium/receive.h; a
// signed consortium event is checked here (the
// envelope's sender is the event's sender; our primary tenant is an active
// member of the event's consortium; the sender was an active member at the
// event's time, and its owner for the owner's events; the embedded key is the
// sender's key at the event's time and had not ended by then, by a copy of
// the sender's key history refreshed from the broker at most once per sender
// and poll; the signature holds; a share is not TLP:RED and of a node type
// our tenant knows), recorded once
// per (sender, event id) with the SHA-256 of its signed bytes, appended to
// the consortium ledger and applied: a share materialises or updates a node
// of the primary tenant, a retraction archives it, a key rotation enters the
// sender's key history. The relay inbox poller (federation/inbox_poller.h)
// hands each envelope up through InboxReceiver.
#pragma once

#include "consortium/event.h"
#include "core/context.h"
#include "core/error.h"
#include "core/federation.h"
#include "core/time.h"
#include "federation/inbox_poller.h"
#include "federation/relay_client.h"
#include "federation/sender_keys.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nq::data {
class Client;
class GraphNode;
}  // namespace nq::data
namespace nq::events {
class Hub;
}
namespace nq::graph {
class FollowupQueue;
}
namespace nq::net {
class HttpClient;
}

namespace nq::federation {
class InstanceIdentity;
}

namespace nq::consortium {

class MissedShares;

struct IngestDeps {
  const data::Client* db = nullptr;
  const federation::InstanceIdentity* identity = nullptr;  // encryption key, primary tenant, broker address
  const net::HttpClient* http = nullptr;                   // the key directory and key history of the broker
  const federation::ConsortiumLedger* ledger = &federation::NoLedger();
  events::Hub* hub = nullptr;
  graph::FollowupQueue* followups = nullptr;      // enrichment of new nodes; none: not handed on
  federation::KeyRefreshes* refreshes = nullptr;  // the poll's; none: every look-up may ask the broker
};

Error IngestEnvelope(const Context& ctx, const IngestDeps& d, const relay::Envelope& env);
Error IngestSignedEvent(const Context& ctx, const IngestDeps& d, std::string_view payload,
                        const relay::Envelope& env);

// A new node's id goes to `created` when given.
Error MaterializeSharedNode(const Context& ctx, const IngestDeps& d, const SignedEvent& s,
                            const relay::Envelope& env, Uuid* created = nullptr);
// The primary tenant's node of `type_name` made from the sender's node
// `source_node_id` (properties source_tenant_id and source_node_id, compared
// as JSON values); none is no error.
Result<std::shared_ptr<data::GraphNode>> FindSharedNode(const Context& ctx, const data::Client& db,
                                                        const std::string& type_name,
                                                        const std::string& source_tenant,
                                                        const std::string& source_node_id, const Uuid& tenant);
Error MaterializePeerKeyRotation(const Context& ctx, const IngestDeps& d, const SignedEvent& s,
                                 const relay::Envelope& env);

// What the relay inbox poller hands up: each envelope to IngestEnvelope under
// the poll's key refreshes, the broker's report of missed shares into the
// installation's summary.
class InboxReceiver : public federation::InboxHandler {
 public:
  InboxReceiver(IngestDeps deps, MissedShares* missed) : deps_(deps), missed_(missed) {}
  Error Receive(const Context& ctx, const relay::Envelope& env, federation::KeyRefreshes& refreshes) const override;
  void Missed(const std::map<std::string, relay::MissedConsortium>& report) const override;

 private:
  IngestDeps deps_;
  MissedShares* missed_;
};

}  // namespace nq::consortium
