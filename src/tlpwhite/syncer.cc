/*
 * Fills a tenant's graph with TLP:WHITE indicators in two ways: RunOnce reads the broker's delta
 * feed from the tenant's stored cursor, and GraphSync copies the platform tenant's white nodes.
 * Both take the tenant's turn first, since they look a value up and then create it, and two
 * interleaved runs could both find it missing. In a feed pass an indicator is checked against the
 * broker's notary key, then stored and linked to the tenant's cluster node. The notary key and the
 * cluster ids are kept in the object between passes, each under its own mutex.
 */
#include "tlpwhite/syncer.h"

#include "core/cursor_poller.h"
#include "core/ed25519.h"
#include "core/events.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/kvlog.h"
#include "core/linelog.h"
#include "core/services.h"
#include "core/time.h"
#include "data/client.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/sql/dialect.h"
#include "federation/broker_client.h"
#include "federation/crypto.h"
#include "federation/keyfiles.h"
#include "graph/edge_store.h"
#include "graph/node_store.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

namespace nq::tlpwhite {
namespace {

namespace gn = data::graphnode;

constexpr auto kDeltaTimeout = std::chrono::seconds(30);
constexpr auto kNotaryTimeout = std::chrono::seconds(10);
constexpr const char* kSourceSystem = "tlp_white_syncer";

// The value as a JSON string writes it, without the quotes: how it stands in
// the properties' stored text.
std::string AsJsonText(const std::string& value) {
  std::string out;
  AppendJsonStringTextAsIs(out, value);
  return out;
}

// The properties' JSON text holds `text` (case-sensitive, literally).
gn::Pred PropertiesHold(std::string text) {
  return gn::Pred{[text = std::move(text)](data::sql::Selector& s) {
    const data::sql::SqlDialect& d = data::sql::DialectOf(s.dialect());
    data::sql::Frag f = d.Contains(d.JsonAsText(s.C(gn::FieldProperties)), text);
    s.Where(std::move(f));
  }};
}

gn::Pred OwnedBy(const Uuid& tenant) { return gn::Org.HasWith({data::tenant::ID(tenant)}); }

}  // namespace

nlohmann::ordered_json GraphSyncJSON(const GraphSyncResult& r) {
  return {{"synced", r.synced}, {"skipped", r.skipped}, {"total", r.total}};
}

Result<bool> NodeExistsForValue(const Context& ctx, const data::Client& db, const std::string& type,
                                const std::string& value, const Uuid& tenant) {
  // Any text contains the empty string, so without this test an empty value would match any node
  // of the type.
  if (value.empty()) return false;
  // The first row found ends the scan.
  return db.GraphNode()
      .Query()
      .Where({gn::TypeName.EQ(type), OwnedBy(tenant), PropertiesHold(AsJsonText(value))})
      .Exist(ctx);
}

// An empty printer falls back to linelog::Print, so print_ can be called without a test.
Syncer::Syncer(const Services& s, Printer print) : s_(s), print_(print ? std::move(print) : Printer(linelog::Print)) {}

Result<PassResult> Syncer::RunOnce(const Context& ctx, const std::string& broker, const Uuid& tenant) {
  // The lock is keyed by tenant and shared with GraphSync; Pass does not take it and expects it to
  // be held.
  nq::MutexLock turn(turns_.For(tenant.String()));
  return Pass(ctx, broker, tenant);
}

Result<PassResult> Syncer::Pass(const Context& ctx, const std::string& broker, const Uuid& tenant) {
  const data::Client& db = *s_.db;
  data::TenantPtr t;
  std::optional<Uuid> cluster;
  // The callbacks below share these locals by reference: read_cursor fills t for store, and apply
  // counts what store reports. They run inside RunPass, before the locals go out of scope.
  int64_t ingested = 0, rejected = 0;
  bool refetched = false;

  poller::CursorPoller<BrokerIndicator> p;
  // A kind or value that can never be stored is passed over; any other
  // failure (the database, the pass's deadline) holds the cursor below it
  // while the rest of the page goes on.
  p.hold_back = poller::HoldBack::kBelowLowest;
  p.read_cursor = [&](const Context& c) -> Result<int64_t> {
    auto got = db.Tenant().Get(c, tenant);
    if (!got.ok()) return Wrap(got.error(), "load tenant: ");
    t = *got;
    return t->TLPWhiteLastSyncTx;
  };
  p.fetch = [&](const Context& c, int64_t start) -> Result<std::vector<BrokerIndicator>> {
    auto resp = federation::BrokerClient(broker, {}, *s_.http, kDeltaTimeout)
                    .Unsigned(c, federation::BrokerGet(
                                     fmt::format("/tlp-white/delta?since_tx={}&limit={}", start, kDeltaLimit)));
    if (!resp.ok()) return Wrap(resp.error(), "broker request: ");
    if (resp->status != 200) return Errorf(ErrorKind::kUnavailable, "broker returned {}: {}", resp->status, resp->body);
    auto indicators = ParseDeltaResponse(resp->body);
    if (!indicators.ok()) return Wrap(indicators.error(), "parse response: ");
    return indicators;
  };
  p.position = [](const BrokerIndicator& in) { return in.tx_id; };
  p.apply = [&](const Context& c, const BrokerIndicator& in) -> Result<poller::Outcome> {
    // Looked up or made on the first item, so an empty page creates no cluster.
    if (!cluster) {
      auto made = GetOrCreateTLPWhiteCluster(c, tenant);
      if (!made.ok()) return Wrap(made.error(), "get tlp white cluster: ");
      cluster = *made;
    }
    // Runs ahead of the upsert, so an item that fails here makes no node; it is counted in
    // rejected and passed over.
    if (Error e = VerifyTLPWhiteSignature(c, broker, in, refetched)) {
      print_(fmt::format("[tlpwhite] signature verification failed for {}={} (source={}): {}", in.kind, in.value,
                         in.source, e.Message()));
      ++rejected;
      return poller::Outcome::kPassedOver;
    }
    auto created = UpsertIOCNode(c, in, tenant, *cluster);
    if (!created.ok()) {
      print_(fmt::format("[tlpwhite] upsert {}={} failed: {}", in.kind, in.value, created.error().Message()));
      // Take a page with tx 11, 12 and 13 where 12 meets a database failure: 13 is still stored,
      // but the cursor stays below 12, so both come again and the existence check keeps 13 from
      // being stored twice. An unsupported kind would fail on each try, so it does not hold the
      // cursor.
      return created.error().Kind() == ErrorKind::kInvalidInput ? poller::Outcome::kPassedOver
                                                                  : poller::Outcome::kHeld;
    }
    if (*created) ++ingested;
    return poller::Outcome::kApplied;
  };
  // An empty page stores nothing.
  p.store = [&](const Context& c, const poller::Progress& at) -> Error {
    if (at.fetched == 0) return Error();
    if (rejected > 0) {
      print_(fmt::format("[tlpwhite] sync tick: ingested={} skipped_invalid_sig={}", ingested, rejected));
    }
    // The count is added to the one read at the start of the pass, which relies on the tenant's
    // turn to keep other runs out. A failed save is printed and not returned: the nodes are
    // already stored, and the next pass starts from the old cursor and finds them present.
    Error saved = db.Tenant()
                      .UpdateOneID(tenant)
                      .SetTLPWhiteLastSyncTx(at.to)
                      .SetTLPWhiteLastSyncAt(Time::Now())
                      .SetTLPWhiteSyncCount(t->TLPWhiteSyncCount + ingested)
                      .Exec(c);
    if (saved) print_(fmt::format("[tlpwhite] cursor update failed: {}", saved.Message()));
    if (ingested > 0) {
      events::Publish(s_.hub, "nodes_ingested", nlohmann::json{{"total_ingested", ingested}, {"source", "tlp_white"}},
                      tenant);
    }
    return Error();
  };
  auto pass = poller::RunPass(ctx, p);
  if (!pass.ok()) return pass.error();
  return PassResult{ingested, pass->to};
}

Result<std::string> Syncer::FetchBrokerNotaryKey(const Context& ctx, const std::string& broker) {
  // The lock stays held during the fetch, so callers that arrive together wait for one request
  // and, when it succeeds, share its key.
  nq::MutexLock lock(key_mu_);
  if (!notary_key_.empty()) return notary_key_;
  return FetchNotaryKeyLocked(ctx, broker);
}

// The caller must hold key_mu_. The kept key is replaced only after the answer has been decoded,
// so a failed refresh leaves the old one in place.
Result<std::string> Syncer::FetchNotaryKeyLocked(const Context& ctx, const std::string& broker) {
  auto resp = federation::BrokerClient(broker, {}, *s_.http, kNotaryTimeout).Unsigned(ctx, federation::BrokerGet("/pki/broker"));
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return Errorf(ErrorKind::kUnavailable, "pki/broker status {}", resp->status);
  nlohmann::json j = nlohmann::json::parse(resp->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return NewError("the notary key answer is not a JSON object");
  auto pem = j.find("public_key");
  if (pem == j.end() || !pem->is_string()) return NewError("the notary key answer has no public_key text");
  auto raw = identity::DecodePubKeyPEM(pem->get<std::string>());
  if (!raw.ok()) return Wrap(raw.error(), "decode broker pubkey: ");
  notary_key_ = *raw;
  return notary_key_;
}

// Verifies with the kept key and, if that fails, tries once more with a freshly fetched one. The
// caller's `refetched` flag spans the whole pass, so fifty bad signatures against a kept key cost
// one extra request rather than fifty. A key first fetched in this very call is not fetched again.
Error Syncer::VerifyTLPWhiteSignature(const Context& ctx, const std::string& broker, const BrokerIndicator& in,
                                      bool& refetched) {
  if (in.signature.empty()) return NewError("missing signature");
  nq::MutexLock lock(key_mu_);
  const bool kept = !notary_key_.empty();
  if (!kept) {
    auto key = FetchNotaryKeyLocked(ctx, broker);
    if (!key.ok()) return Wrap(key.error(), "fetch broker notary key: ");
  }
  auto sig = fedcrypto::Unbase64(in.signature);
  if (!sig.ok()) return Wrap(sig.error(), "decode signature: ");
  const std::string message = SignedMessage(in);
  Error bad = ed25519::Verify(notary_key_, message, *sig);
  if (!bad || !kept || refetched) return bad;
  // The broker may have a new notary key since this one was fetched.
  refetched = true;
  auto key = FetchNotaryKeyLocked(ctx, broker);
  if (!key.ok()) return Wrap(key.error(), "fetch broker notary key: ");
  return ed25519::Verify(notary_key_, message, *sig);
}

// Gives true for a new node and false for a value the tenant already has; the existing node is
// left as it is.
Result<bool> Syncer::UpsertIOCNode(const Context& ctx, const BrokerIndicator& in, const Uuid& tenant,
                                   const Uuid& cluster) {
  auto mapped = BrokerIndicatorToNodeProps(in);
  // Handed on unwrapped, because Pass reads its kind to tell an unsupported indicator from a
  // failure worth another try.
  if (!mapped.ok()) return mapped.error();
  const data::Client& db = *s_.db;
  // A failed look-up is a database failure: creating anyway could make a
  // second node of the value.
  auto exists = NodeExistsForValue(ctx, db, mapped->type, in.value, tenant);
  if (!exists.ok()) return Wrap(exists.error(), "look up value: ");
  if (*exists) return false;
  graph::RawNodeOptions opts;
  opts.source_system = kSourceSystem;
  opts.followups = s_.graph_followups;
  auto node = graph::CreateNodeRaw(ctx, db, mapped->type, "white", mapped->properties, Uuid(), tenant, opts);
  if (!node.ok()) return Wrap(node.error(), "create node: ");
  auto edge = graph::CreateEdgeRaw(ctx, db, Uuid(), tenant, (*node)->ID, cluster, "forms");
  // The node is already stored, so a missing edge is printed and the result stays true.
  if (!edge.ok()) {
    print_(fmt::format("[tlpwhite] forms edge failed for node {}: {}", (*node)->ID.String(), edge.error().Message()));
  }
  return true;
}

// Tries the id kept in memory, then a cluster node holding the name, then makes a new one.
// cluster_mu_ guards the map alone and is free during the database calls; Pass runs within the
// tenant's turn, which keeps a second run for that tenant out meanwhile.
Result<Uuid> Syncer::GetOrCreateTLPWhiteCluster(const Context& ctx, const Uuid& tenant) {
  {
    nq::MutexLock lock(cluster_mu_);
    if (auto it = clusters_.find(tenant); it != clusters_.end()) return it->second;
  }
  const data::Client& db = *s_.db;
  auto found = db.GraphNode()
                   .Query()
                   .Where({gn::TypeName.EQ("cluster"), OwnedBy(tenant), PropertiesHold(AsJsonText(kClusterName))})
                   .Limit(1)
                   .All(ctx);
  Uuid id;
  if (found.ok() && !found->empty()) {
    id = found->front()->ID;
  } else {
    graph::RawNodeOptions opts;
    opts.source_system = kSourceSystem;
    opts.followups = s_.graph_followups;
    const nlohmann::json props{
        {"name", kClusterName},
        {"description", "Auto-created: holds TLP WHITE indicators ingested from the platform OSINT feed."},
        {"source", "platform_tlp_white_feed"}};
    auto node = graph::CreateNodeRaw(ctx, db, "cluster", "white", props, Uuid(), tenant, opts);
    if (!node.ok()) return Wrap(node.error(), "create tlp white cluster: ");
    id = (*node)->ID;
  }
  nq::MutexLock lock(cluster_mu_);
  clusters_[tenant] = id;
  return id;
}

Result<GraphSyncResult> Syncer::GraphSync(const Context& ctx, int lookback_days, const Uuid& tenant) {
  nq::MutexLock turn(turns_.For(tenant.String()));
  return CopyPlatformNodes(ctx, lookback_days, tenant);
}

// Expects the tenant's turn to be held. A node that was read ends up either synced or skipped, so
// the two add up to total: with 10 nodes, 6 already present and 1 failing to copy, synced is 3 and
// skipped is 7.
Result<GraphSyncResult> Syncer::CopyPlatformNodes(const Context& ctx, int lookback_days, const Uuid& tenant) {
  const data::Client& db = *s_.db;
  auto t = db.Tenant().Get(ctx, tenant);
  if (!t.ok()) return Wrap(t.error(), "loading tenant: ");
  auto platform = db.Tenant().Query().Where(data::tenant::Name.EQ(kPlatformTenantName)).First(ctx);
  if (!platform.ok()) {
    return Wrap(Wrap(platform.error(), "querying zell platform tenant: "), "finding platform tenant: ");
  }
  if ((*platform)->ID == tenant) return NewError(ErrorKind::kInvalidInput, "platform tenant cannot sync to itself");

  // The lookback counts only while no sync time is stored: 7 days are 604,800 seconds, times
  // 1,000,000,000 for nanoseconds. int64_t{} widens the value before the multiplication, which
  // would not fit an int. Later runs start at the stored time, and GTE includes a node created at
  // that very instant.
  const Time since = (*t)->TLPWhiteGraphLastSyncAt.IsZero()
                         ? Time::Now().Add(-int64_t{lookback_days} * 24 * 3600 * 1000000000LL)
                         : (*t)->TLPWhiteGraphLastSyncAt;
  auto nodes = db.GraphNode()
                   .Query()
                   .Where({gn::TLP.EQ("white"), OwnedBy((*platform)->ID), gn::CreatedAt.GTE(since)})
                   .All(ctx);
  if (!nodes.ok()) return Wrap(nodes.error(), "querying platform graph nodes: ");

  GraphSyncResult r;
  r.total = static_cast<int64_t>(nodes->size());
  graph::RawNodeOptions opts;
  opts.source_system = kSourceSystem;
  opts.followups = s_.graph_followups;
  for (const auto& n : *nodes) {
    const nlohmann::json& props = n->Properties;
    // A node without a text value has nothing to look up and goes straight to the copy.
    // props.end() merely fills the iterator for a non-object; the is_object test on the next line
    // keeps it from being read.
    auto value = props.is_object() ? props.find("value") : props.end();
    if (props.is_object() && value != props.end() && value->is_string() && !value->get_ref<const std::string&>().empty()) {
      auto exists = NodeExistsForValue(ctx, db, n->TypeName, value->get<std::string>(), tenant);
      if (exists.ok() && *exists) {
        ++r.skipped;
        continue;
      }
    }
    auto copy = graph::CreateNodeRaw(ctx, db, n->TypeName, "white", props, Uuid(), tenant, opts);
    if (!copy.ok()) {
      kvlog::Error("graphsync: failed to copy node", {{"type", n->TypeName}, {"error", copy.error().Message()}});
      ++r.skipped;
      continue;
    }
    ++r.synced;
  }
  // The copies are already made, so a failed save is logged and the counts are still returned.
  Error saved = db.Tenant()
                    .UpdateOneID(tenant)
                    .SetTLPWhiteGraphLastSyncAt(Time::Now())
                    .SetTLPWhiteGraphSyncCount((*t)->TLPWhiteGraphSyncCount + r.synced)
                    .Exec(ctx);
  if (saved) kvlog::Error("graphsync: failed to update tenant sync metadata", {{"error", saved.Message()}});
  return r;
}

}  // namespace nq::tlpwhite
