// Sharing an insight into a consortium: the insight's consortium link, and
// the cascade that offers the graph content its query finds, node by node,
// to the consortium's node sharing (consortium/share.h).
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "nqql/exec.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace nq::data {
class Client;
class GraphNode;
}  // namespace nq::data
namespace nq::consortium {
struct Federation;
class PeerOutbox;
}  // namespace nq::consortium

namespace nq::insight {

// The outcome of a cascade; nodes_total is the sum of the four outcomes.
struct CascadeResult {
  int64_t total = 0, shared = 0, awaiting_approval = 0, skipped = 0, failed = 0;
  std::vector<std::string> failure_messages;  // one per failed node, or the failed query's
  bool query_unavailable = false;             // no query, or it did not parse or run
};
// nodes_total, nodes_shared, nodes_awaiting_approval, nodes_skipped,
// nodes_failed, then failure_messages and query_unavailable when set.
nlohmann::ordered_json ToJSON(const CascadeResult& r);

// The most distinct nodes one cascade offers.
inline constexpr size_t kCascadeMaxNodes = 10000;

// The refusal of a TLP:RED insight: it never leaves its organisation, as a
// TLP:RED node never does.
const Error& ErrRedNotShared();

// Puts an insight of the tenant into a consortium in which the tenant is an
// active member (else the refusal "caller tenant is not an active member of
// this consortium" for the field "consortium_id"), replacing any earlier one;
// a TLP:RED insight is refused with ErrRedNotShared. The insight alone, no
// node is shared. A plain service function, also for the automations.
Error ShareToConsortium(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& actor,
                        const Uuid& id, const Uuid& consortium);
// Takes an insight of the tenant out of its consortium; nodes shared by an
// earlier cascade stay shared.
Error UnshareFromConsortium(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& actor,
                            const Uuid& id);

// What the cascade needs beyond the database: the node sharing's federation
// (its broker address among it) and outbox, the sharer's clearance, the
// bounds of the query, and the insight whose share it is: each node's offer
// then takes the id ShareOfferID gives (nil: a fresh one).
struct CascadeDeps {
  const consortium::Federation& fed;
  const consortium::PeerOutbox& outbox;
  std::string clearance;
  nqql::QueryBounds bounds{};
  Uuid insight{};
};

// The id of the offer of `node` made by sharing `insight` into `consortium`:
// the staged delivery's and its signed event's, the same at every repeat, so
// that a share asked for again, or finished after a restart, is recognised
// by the outbox while it waits and by the receiver once it is sent.
Uuid ShareOfferID(const Uuid& insight, const Uuid& node, const Uuid& consortium);

// The share route's share, durable and repeatable: the checks of
// ShareToConsortium (with its errors, nothing written); the insight's query
// run read-only at the sharer's clearance (so nobody shares what they cannot
// read), a query that is missing or does not run reported in the result;
// then in one transaction the consortium link and
// every node's offer, staged in the outbox of peer deliveries under its
// ShareOfferID; the audit row follows the commit. A stop before the commit
// leaves the insight as it was; after it, the delivery task sends every
// offer, also after a restart. An error other than a refusal means nothing
// was written.
Result<CascadeResult> ShareWithCascade(const Context& ctx, const data::Client& db, const CascadeDeps& d,
                                       const Uuid& tenant, const Uuid& actor, const Uuid& id, const Uuid& consortium);

// The per-node loop of the cascade over the query's nodes, in their order:
// each distinct node once; one node's failure never stops it.
void CascadeNodes(const Context& ctx, const CascadeDeps& d, const std::vector<std::shared_ptr<data::GraphNode>>& nodes,
                  CascadeResult& r, const Uuid& consortium, const Uuid& tenant, const Uuid& actor);

}  // namespace nq::insight
