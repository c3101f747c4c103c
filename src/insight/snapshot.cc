// The snapshot a publication sends and its content hash.
#include "insight/publish.h"

#include "core/strings.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/insight.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "graph/tlp.h"
#include "insight/attribution.h"
#include "insight/query.h"
#include "insight/share_requests.h"
#include "nqql/exec.h"
#include "nqql/parse.h"

#include <openssl/sha.h>

#include <algorithm>
#include <limits>
#include <tuple>

namespace nq::sharedinsight {

namespace {

using sharedinsightsvc::PublishRequest;
using sharedinsightsvc::SnapshotEdge;
using sharedinsightsvc::SnapshotNode;

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t b = s.find_first_not_of(kSpace);
  // Text of nothing but spaces has no first character to keep; without this return, npos would go
  // into the substr arithmetic.
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

// The query's result at the clearance; empty when the query is empty, does
// not parse or fails (a mutation, which needs write permission).
nqql::Subgraph Result0(const Context& ctx, const data::Client& db, const std::string& query, const Uuid& tenant,
                       const std::string& clearance) {
  if (query.empty()) return {};
  auto doc = nqql::Parse(query);
  if (!doc.ok()) return {};
  nqql::Caller caller;
  caller.tenant = tenant;
  caller.clearance = clearance;
  caller.may_write = false;
  // Every node the query returns goes into the snapshot: no answer cap (the
  // bounds on rows read and bytes held stay).
  caller.bounds.max_rows = std::numeric_limits<size_t>::max();
  auto g = nqql::ExecuteWithParams(ctx, db, *doc, caller, nqql::Params());
  if (!g.ok()) return {};
  return std::move(*g);
}

}  // namespace

// Picks the text that stands for a node: the non-empty string property whose key comes earliest in
// kOrder, else the id. Properties that are not a JSON object also fall back to the id.
std::string PrimaryValueOf(const nlohmann::json& properties, std::string_view id) {
  static constexpr std::string_view kOrder[] = {"name", "value", "ip", "domain", "sha256", "url"};
  constexpr size_t kNone = std::size(kOrder);
  // One pass over the properties, keeping the earliest of the keys in order.
  size_t best = kNone;
  const std::string* value = nullptr;
  if (const auto* obj = properties.get_ptr<const nlohmann::json::object_t*>()) {
    for (const auto& [key, v] : *obj) {
      const auto* text = v.get_ptr<const nlohmann::json::string_t*>();
      if (!text || text->empty()) continue;
      // Only ranks below the best so far are tried, so a later property wins only with an earlier
      // key. With {"domain":"d1","name":"n1"}, domain sets best to 3, then name matches rank 0 and
      // "n1" is returned. An empty "name" was skipped above, so "d1" would stand.
      for (size_t rank = 0; rank < best; ++rank) {
        if (key == kOrder[rank]) {
          best = rank;
          value = text;
          break;
        }
      }
    }
  }
  return value ? *value : std::string(id);
}

std::vector<std::string> SplitCSV(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  // "a, ,b" has size 5: the pieces start at 0, 2 and 4, the blank middle one is dropped, and `at`
  // becomes 6, which ends the loop. Setting `comma` to the size for the last piece is what
  // guarantees that end. Empty text makes one pass and yields nothing.
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string_view::npos) comma = text.size();
    std::string piece = TrimSpace(text.substr(at, comma - at));
    if (!piece.empty()) out.push_back(std::move(piece));
    at = comma + 1;
  }
  return out;
}

// The hash depends on the exact bytes written, so equal content must arrive in equal order; Build
// sorts nodes and edges for that. The result is 64 hex digits for the 32 bytes.
std::string HashPayload(const PublishRequest& p) {
  const std::string bytes = sharedinsightsvc::WriteJSON(p, sharedinsightsvc::Form::kHashed);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return strings::Hex(md, sizeof md);
}

Result<Snapshot> Build(const Context& ctx, const Deps& d, std::string_view target, const Uuid& insight,
                       const Uuid& tenant) {
  // Tenant and Creator are loaded along with the insight because the attribution at the end reads
  // them through Edges.
  auto got = d.db.Insight()
                 .Query()
                 .Where({data::insight::ID(insight), insight::OwnedBy(tenant)})
                 .With(data::insight::Tenant)
                 .With(data::insight::Creator)
                 .Only(ctx);
  if (!got.ok()) {
    if (data::IsNotFound(got.error())) return ErrInsightNotFound();
    return Wrap(got.error(), "load insight: ");
  }
  const data::Insight& i = **got;
  // For "ferv" the graph is cut down to what "white" admits, whatever the insight's own TLP; any
  // other target uses the insight's level.
  const std::string clearance = target == "ferv" ? std::string("white") : i.TLP;
  const std::vector<std::string> levels = graph::AllowedTLPs(clearance);
  auto admitted = [&](const std::string& tlp) { return std::find(levels.begin(), levels.end(), tlp) != levels.end(); };

  nqql::Subgraph g = Result0(ctx, d.db, i.Query, tenant, clearance);
  Snapshot s;
  PublishRequest& p = s.payload;
  // Ids in ascending order: the order of their canonical texts.
  std::vector<const std::shared_ptr<data::GraphNode>*> kept;
  kept.reserve(g.Nodes.size());
  for (const auto& n : g.Nodes) {
    // Each node's level is checked again here, after the query already ran at the clearance.
    // `kept` holds pointers into g.Nodes, so that vector must not change while they are in use.
    if (n && admitted(n->TLP)) kept.push_back(&n);
  }
  std::sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) { return (*a)->ID < (*b)->ID; });
  std::vector<Uuid> ids;
  ids.reserve(kept.size());
  p.nodes.reserve(kept.size());
  for (auto* slot : kept) {
    const data::GraphNode* n = slot->get();
    SnapshotNode sn;
    sn.id = n->ID.String();
    sn.type_name = n->TypeName;
    sn.primary_value = PrimaryValueOf(n->Properties, sn.id);
    sn.tlp = n->TLP;
    sn.properties = sharedinsightsvc::CanonicalObject(n->Properties);
    // Filled in the sorted order of `kept`, which the binary search below requires.
    ids.push_back(n->ID);
    p.nodes.push_back(std::move(sn));
  }
  auto in_snapshot = [&](const Uuid& id) { return std::binary_search(ids.begin(), ids.end(), id); };
  for (const auto& e : g.Edges) {
    if (!e || !e->Edges.FromNode || !e->Edges.ToNode) continue;
    // An edge stays only if both its ends were kept; otherwise the payload would name a node it
    // does not contain.
    if (!in_snapshot(e->Edges.FromNode->ID) || !in_snapshot(e->Edges.ToNode->ID)) continue;
    p.edges.push_back(
        SnapshotEdge{e->Edges.FromNode->ID.String(), e->Edges.ToNode->ID.String(), e->TypeName, nlohmann::json()});
  }
  // Sorted by from, then to, then type, so the order in which the query returned the edges does
  // not affect the hash.
  std::sort(p.edges.begin(), p.edges.end(), [](const SnapshotEdge& a, const SnapshotEdge& b) {
    return std::tie(a.from, a.to, a.type_name) < std::tie(b.from, b.to, b.type_name);
  });

  p.title = i.Title;
  p.summary = i.Summary;
  p.report_type = i.ReportType;
  p.confidence_level = i.ConfidenceLevel;
  p.tlp = i.TLP;
  p.source = i.Source;
  p.body_markdown = i.Report;
  p.nqql_raw = i.Query;
  if (!i.Tags.empty()) p.tags = SplitCSV(i.Tags);
  if (const data::Tenant* t = i.Edges.Tenant.get()) {
    p.org_display_name = t->Name;
    p.org_logo_url = t->LogoURL;
    // published_by is set only when both tenant and creator are present, since the attribution is
    // built from the two together with the tenant's policy.
    if (const data::User* author = i.Edges.Creator.get()) {
      p.published_by = attribution::Build(d.key, t, author, t->AttributionPolicy, Uuid()).display;
    }
  }
  // Computed last, once the other fields are filled, and while p.content_hash is still unset. A
  // payload field assigned after this point would not be reflected in the hash.
  s.content_hash = HashPayload(p);
  p.content_hash = s.content_hash;
  return s;
}

}  // namespace nq::sharedinsight
