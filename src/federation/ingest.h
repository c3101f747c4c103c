// Ingestion of one relay envelope: refused unless it names our primary tenant
// as recipient, opened with the installation's current encryption key,
// recognised by its top-level `type` and handed on. Peer consortium messages
// go to consortium/receive.h; a signed consortium event is checked here (the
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
// sender's key history.
#pragma once

#include "consortium/event.h"
#include "core/context.h"
#include "core/error.h"
#include "core/federation.h"
#include "core/time.h"
#include "federation/relay_client.h"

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

// The refreshes of senders' key histories from the broker during one poll:
// each sender's is asked for at most once, and its outcome stands for the
// rest of the poll. One poll's; not shared between threads.
class KeyRefreshes {
 public:
  // The outcome of the sender's refresh, made now by `refresh` unless made before.
  Error Once(const std::string& sender, const std::function<Error()>& refresh);

 private:
  std::map<std::string, Error> done_;
};

struct IngestDeps {
  const data::Client* db = nullptr;
  const InstanceIdentity* identity = nullptr;  // encryption key, primary tenant, broker address
  const net::HttpClient* http = nullptr;       // the key directory and key history of the broker
  const ConsortiumLedger* ledger = &NoLedger();
  events::Hub* hub = nullptr;
  graph::FollowupQueue* followups = nullptr;  // enrichment of new nodes; none: not handed on
  KeyRefreshes* refreshes = nullptr;          // the poll's; none: every look-up may ask the broker
};

Error IngestEnvelope(const Context& ctx, const IngestDeps& d, const relay::Envelope& env);
Error IngestSignedEvent(const Context& ctx, const IngestDeps& d, std::string_view payload,
                        const relay::Envelope& env);

// The sender's Ed25519 key at `at` as standard base64 of its 32 raw bytes:
// the local key history (filled from the broker's when it knows no key for
// that time), else the broker's key directory; empty when no source knows one.
Result<std::string> LookupSenderSigningKeyAt(const Context& ctx, const IngestDeps& d, const std::string& sender,
                                             const std::optional<Time>& at);
// Standard base64 of the raw 32 bytes of an Ed25519 public key in PEM.
Result<std::string> PemToB64Raw(std::string_view pem);

// A new node's id goes to `created` when given.
Error MaterializeSharedNode(const Context& ctx, const IngestDeps& d, const consortium::SignedEvent& s,
                            const relay::Envelope& env, Uuid* created = nullptr);
// The primary tenant's node of `type_name` made from the sender's node
// `source_node_id` (properties source_tenant_id and source_node_id, compared
// as JSON values); none is no error.
Result<std::shared_ptr<data::GraphNode>> FindSharedNode(const Context& ctx, const data::Client& db,
                                                        const std::string& type_name,
                                                        const std::string& source_tenant,
                                                        const std::string& source_node_id, const Uuid& tenant);
Error MaterializePeerKeyRotation(const Context& ctx, const IngestDeps& d, const consortium::SignedEvent& s,
                                 const relay::Envelope& env);

}  // namespace nq::federation
