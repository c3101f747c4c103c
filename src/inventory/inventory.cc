/*
 * Writes a list of assets into one tenant as system nodes, software_product nodes and
 * runs_software edges. Import settles products first, then systems, then edges, because an edge
 * needs the ids of both its ends. New nodes are created in batches ahead of the per-asset loop,
 * which updates known systems, picks up the ids of new ones and queues edges. SystemKey and
 * ProductKey decide what counts as the same thing, both within one import and against the stored
 * inventory_key. A failed look-up by key ends the import, while a failure on a single item becomes
 * a warning.
 */
#include "inventory/inventory.h"

#include "core/strings.h"
#include "data/client.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/intercept.h"
#include "data/sql/dialect.h"
#include "graph/batch.h"
#include "graph/edge_store.h"
#include "graph/node_store.h"
#include "inventory/node_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace nq::inventory {
namespace {

namespace gn = data::graphnode;
namespace ge = data::graphedge;
using strings::Lower;
using strings::Trim;

// Goes on created nodes as their source system. The caller's `source` is kept apart from it, in
// the "inventory_source" property.
constexpr const char* kSourceSystem = "bulk_import";

// The full properties are held because an update writes the whole set back: ApplyUpdate changes
// this copy, and a later asset with the same key builds on the result.
struct Known {
  Uuid id;
  nlohmann::json props;
  bool preexisting = false;  // found by the look-up, not made by this import
};

std::string Str(std::string_view s) { return std::string(s); }

// Optional fields that are blank after trimming are left out, not stored as empty texts.
nlohmann::json ProductProps(const Product& p, const std::string& key, const std::string& source) {
  nlohmann::json props{{"name", Str(Trim(p.Name))}, {"inventory_key", key}, {"inventory_source", source}};
  for (auto [k, v] : {std::pair{"vendor", &p.Vendor}, std::pair{"version", &p.Version}, std::pair{"cpe", &p.CPE},
                      std::pair{"product_type", &p.ProductType}}) {
    std::string t = Str(Trim(*v));
    if (!t.empty()) props[k] = std::move(t);
  }
  return props;
}

// The result does not depend on the order or repeats of the input: "B", " A" and "B" give "A,B".
std::string JoinCVEs(const std::vector<std::string>& cves) {
  std::string out;
  for (const auto& c : DedupeSorted(cves)) {
    if (!out.empty()) out += ',';
    out += c;
  }
  return out;
}

// An asset without a time counts as seen at the moment of the import.
Time SeenAt(const Asset& a) { return a.LastSeen.IsZero() ? Time::Now().UTC() : a.LastSeen.UTC(); }

nlohmann::json SystemProps(const Asset& a, const std::string& key, const std::string& source) {
  nlohmann::json props{{"hostname", Str(Trim(a.Hostname))}, {"inventory_key", key}, {"inventory_source", source}};
  if (std::string d = Str(Trim(a.Domain)); !d.empty()) props["domain"] = d;
  if (std::string os = Str(Trim(a.OS)); !os.empty()) props["os"] = os;
  if (!a.IPs.empty()) props["ip"] = a.IPs.front();
  // The full list is stored only when it says more than "ip": one address x gives just ip "x",
  // while x and y give ip "x" and ip_addresses "x,y".
  if (a.IPs.size() >= 2) {
    std::string all;
    for (const auto& ip : a.IPs) all += (all.empty() ? "" : ",") + ip;
    props["ip_addresses"] = all;
  }
  if (!a.CVEs.empty()) props["reported_cves"] = JoinCVEs(a.CVEs);
  return props;
}

// Merges and does not replace: a blank field of the asset leaves the stored value, and properties
// not named here survive. The hostname and inventory_key stay as they were first written, since
// the node was found by that key.
void ApplyUpdate(nlohmann::json& props, const Asset& a, const std::string& source) {
  // Setting a member by name throws on a json array or plain value, so anything but an object is
  // started afresh.
  if (!props.is_object()) props = nlohmann::json::object();
  props["inventory_source"] = source;
  if (std::string d = Str(Trim(a.Domain)); !d.empty()) props["domain"] = d;
  if (std::string os = Str(Trim(a.OS)); !os.empty()) props["os"] = os;
  if (!a.IPs.empty()) props["ip"] = a.IPs.front();
  if (!a.CVEs.empty()) props["reported_cves"] = JoinCVEs(a.CVEs);
}

// The tenant's nodes of `type` by their inventory key, 500 keys a query.
Result<std::unordered_map<std::string, Known>> LoadByKey(const Context& ctx, const data::Client& db,
                                                         const std::string& type, const std::vector<std::string>& keys,
                                                         const Uuid& tenant) {
  std::unordered_map<std::string, Known> out;
  const std::vector<std::string> sorted = DedupeSorted(keys);
  // With 500 keys a query, 1200 distinct keys take three queries of 500, 500 and 200. No keys
  // means no query and an empty map.
  for (size_t at = 0; at < sorted.size(); at += graph::kWriteBatch) {
    std::vector<std::string> batch(sorted.begin() + at,
                                   sorted.begin() + std::min(sorted.size(), at + graph::kWriteBatch));
    auto rows = db.GraphNode()
                    .Query()
                    .Where({gn::Org.HasWith({data::tenant::ID(tenant)}), gn::TypeName.EQ(type),
                            PropertyIn(kInventoryKey, std::move(batch))})
                    .All(data::intercept::WithDrafts(ctx));
    // One failed batch fails the whole look-up. A partial map would make stored nodes look new,
    // and Import would create them a second time.
    if (!rows.ok()) return rows.error();
    for (const auto& n : *rows) {
      auto it = n->Properties.is_object() ? n->Properties.find(kInventoryKey) : n->Properties.end();
      if (it == n->Properties.end() || !it->is_string()) continue;
      // The map is filled under the key as stored, so it must match what SystemKey or ProductKey
      // builds now. Should several nodes carry one key, the last one read is kept.
      out[it->get<std::string>()] = Known{n->ID, n->Properties, true};
    }
  }
  return out;
}

// `n` fresh ids in ascending order. Rows and their audit rows handed ids in
// the order they are written sweep each key's B-tree from one end to the
// other, successive rows into the same or the next leaf, instead of each into
// a leaf of its own, which the page cache would read, dirty and spill row by
// row (the edges' index by source follows the systems' ids too).
std::vector<Uuid> AscendingIds(size_t n) {
  std::vector<Uuid> ids(n);
  for (Uuid& id : ids) id = Uuid::New();
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Gives the rows ascending ids and audit ids, in their order.
void NumberRows(std::vector<graph::RawNode>& rows) {
  const std::vector<Uuid> ids = AscendingIds(rows.size()), audit = AscendingIds(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].id = ids[i];
    rows[i].audit_id = audit[i];
  }
}

// Writes `rows` in calls of kWriteBatch; one answer a row.
std::vector<Result<Uuid>> CreateRows(const Context& ctx, const Target& to, const std::vector<graph::RawNode>& rows) {
  // Answers are appended batch by batch, so out[i] belongs to rows[i]. Import pairs ids with
  // product keys and asset indexes by that position alone.
  graph::RawNodeOptions opts;
  opts.source_system = kSourceSystem;
  opts.followups = to.followups;
  std::vector<Result<Uuid>> out;
  out.reserve(rows.size());
  for (size_t at = 0; at < rows.size(); at += graph::kWriteBatch) {
    std::vector<graph::RawNode> part(rows.begin() + at, rows.begin() + std::min(rows.size(), at + graph::kWriteBatch));
    for (auto& r : graph::CreateNodesRaw(ctx, *to.db, part, to.user, to.tenant, opts)) out.push_back(std::move(r));
  }
  return out;
}

// What is needed to report a queued edge that fails later: the asset its warning belongs to, and
// readable names for both ends.
struct PendingEdge {
  size_t asset;
  std::string host, product;
};

}  // namespace

nlohmann::ordered_json ImportResult::ToJson() const {
  // ordered_json keeps the members in the order written here, where plain json would sort them by
  // name.
  nlohmann::ordered_json j{{"systems_created", SystemsCreated}, {"systems_updated", SystemsUpdated},
                           {"products_created", ProductsCreated}, {"products_reused", ProductsReused},
                           {"edges_created", EdgesCreated},     {"edges_existing", EdgesExisting}};
  if (!Warnings.empty()) j["warnings"] = Warnings;
  return j;
}

// "Web1 " with domain "Corp.Local" gives "web1.corp.local", the same key as a host name that
// already holds the full name and has no domain. The host name must not be blank; Import checks
// that before calling.
std::string SystemKey(const Asset& a) {
  std::string key = Lower(Trim(a.Hostname));
  if (std::string d = Lower(Trim(a.Domain)); !d.empty()) key += "." + d;
  return key;
}

// With a CPE the other fields play no part, so products sharing a CPE are one node whatever their
// names. Without it, " Acme", "Tool" and "1.2" give "nvp|acme|tool|1.2". Stored nodes are found by
// this exact text, so a change of format would make them all look new.
std::string ProductKey(const Product& p) {
  if (std::string cpe = Lower(Trim(p.CPE)); !cpe.empty()) return "cpe:" + cpe;
  return "nvp|" + Lower(Trim(p.Vendor)) + "|" + Lower(Trim(p.Name)) + "|" + Lower(Trim(p.Version));
}

std::vector<std::string> DedupeSorted(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& s : in) {
    std::string t = Str(Trim(s));
    // Repeats are judged after trimming but with case kept, so "a" and "A" both stay. The set
    // takes its own copy, which leaves `t` free to be moved below.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<ImportResult> Import(const Context& ctx, const Target& to, const std::string& source,
                            const std::vector<Asset>& assets) {
  // Both checks come before the first read or write, so a refused call leaves the store as it was.
  if (to.tenant.IsNil()) return NewError(ErrorKind::kInvalidInput, "tenant id is required");
  if (Trim(source).empty()) return NewError(ErrorKind::kInvalidInput, "source is required");
  const data::Client& db = *to.db;
  ImportResult r;

  // Products under their keys; the one met last supplies the properties.
  std::vector<std::string> product_order;
  // The pointers refer into the caller's `assets`, which must stay unchanged until the import
  // returns.
  std::unordered_map<std::string, const Product*> products;
  for (const Asset& a : assets) {
    for (const Product& p : a.Products) {
      if (Trim(p.Name).empty()) continue;
      std::string key = ProductKey(p);
      // The first sighting fixes a product's place in the order; later ones only swap the pointer.
      auto [it, fresh] = products.try_emplace(key, &p);
      if (fresh) {
        product_order.push_back(std::move(key));
      } else {
        it->second = &p;
      }
    }
  }
  auto existing_products = LoadByKey(ctx, db, "software_product", product_order, to.tenant);
  if (!existing_products.ok()) return Wrap(existing_products.error(), "loading existing software products: ");
  std::unordered_map<std::string, Uuid> product_ids;
  std::vector<graph::RawNode> new_products;
  std::vector<const std::string*> new_product_keys;
  for (const std::string& key : product_order) {
    // A product found in the store is used as it is: unlike a system, it gets no new properties.
    if (auto it = existing_products->find(key); it != existing_products->end()) {
      product_ids[key] = it->second.id;
      ++r.ProductsReused;
      continue;
    }
    new_products.push_back(graph::RawNode{"software_product", "red", ProductProps(*products[key], key, source)});
    // Points into product_order, which is complete by now; growing it after this would leave the
    // pointers dangling.
    new_product_keys.push_back(&key);
  }
  NumberRows(new_products);
  auto made = CreateRows(ctx, to, new_products);
  for (size_t i = 0; i < made.size(); ++i) {
    const std::string& key = *new_product_keys[i];
    // A product that fails here gets no id. The asset loop then passes over it, so one warning
    // stands for all the edges it would have had.
    if (made[i].ok()) {
      product_ids[key] = *made[i];
      ++r.ProductsCreated;
    } else {
      r.Warnings.push_back(fmt::format("software_product {}: {}", Quote(products[key]->Name), made[i].error().Message()));
    }
  }

  std::vector<std::string> system_keys;
  for (const Asset& a : assets) {
    if (!Trim(a.Hostname).empty()) system_keys.push_back(SystemKey(a));
  }
  auto loaded = LoadByKey(ctx, db, "system", system_keys, to.tenant);
  if (!loaded.ok()) return Wrap(loaded.error(), "loading existing systems: ");
  std::unordered_map<std::string, Known> systems = std::move(*loaded);

  // The systems this import creates, written together: the first asset of
  // each new key.
  std::vector<graph::RawNode> new_systems;
  // Runs parallel to new_systems: the entry at i names the asset that row i was made from.
  std::vector<size_t> new_system_asset;
  {
    std::unordered_set<std::string> planned;
    for (size_t i = 0; i < assets.size(); ++i) {
      const Asset& a = assets[i];
      if (Trim(a.Hostname).empty()) continue;
      std::string key = SystemKey(a);
      // The first test passes over stored systems, the second repeats within this import. With
      // three assets of one new key only the first is planned; once it is created, the other two
      // become updates.
      if (systems.count(key) || !planned.insert(key).second) continue;
      nlohmann::json props = SystemProps(a, key, source);
      nlohmann::json written = props;
      written["last_observed"] = SeenAt(a).RFC3339();  // taken into the node's column at creation
      new_systems.push_back(graph::RawNode{"system", "red", std::move(written)});
      new_system_asset.push_back(i);
    }
  }
  std::map<size_t, Result<Uuid>> created_for;  // asset index -> its creation
  {
    NumberRows(new_systems);
    auto ids = CreateRows(ctx, to, new_systems);
    for (size_t i = 0; i < ids.size(); ++i) created_for.emplace(new_system_asset[i], std::move(ids[i]));
  }

  // Kept per asset because edge failures show up only at a flush, after later assets may have
  // added theirs. Joining the lists at the end restores asset order.
  std::vector<std::vector<std::string>> asset_warnings(assets.size());
  std::set<std::pair<Uuid, Uuid>> linked;  // pairs given an edge by this import
  // Both ends are the tenant's nodes (found by the tenant's keys or made
  // here) and "runs_software" from a system to a product is a base edge
  // type, so the edges skip the end-node reads and type checks.
  std::vector<graph::RawEdge> edges;
  std::vector<PendingEdge> edge_of;
  std::vector<Uuid> edge_ids;  // ascending, handed out in the order the edges are written
  {
    // Each listed product queues at most one edge, so this sum is enough ids for every edge and
    // next_edge_id cannot run past the end.
    size_t most = 0;
    for (const Asset& a : assets) most += a.Products.size();
    edge_ids = AscendingIds(most);
  }
  size_t next_edge_id = 0;
  // edges and edge_of are filled and cleared together, because the answer at i is explained by
  // edge_of[i].
  auto flush = [&] {
    auto out = graph::CreateEdgesRaw(ctx, db, edges, to.user, to.tenant);
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i].ok()) {
        ++r.EdgesCreated;
      } else {
        asset_warnings[edge_of[i].asset].push_back(
            fmt::format("{} -> {}: {}", edge_of[i].host, edge_of[i].product, out[i].error().Message()));
      }
    }
    edges.clear();
    edge_of.clear();
  };

  for (size_t i = 0; i < assets.size(); ++i) {
    const Asset& a = assets[i];
    if (Trim(a.Hostname).empty()) {
      asset_warnings[i].push_back("asset skipped: no hostname");
      continue;
    }
    const std::string key = SystemKey(a);
    Known* sys = nullptr;
    // Also finds systems created earlier in this loop, so a repeated host counts once as created
    // and then as updated.
    if (auto it = systems.find(key); it != systems.end()) {
      ApplyUpdate(it->second.props, a, source);
      Error e = db.GraphNode()
                    .UpdateOneID(it->second.id)
                    .SetProperties(it->second.props)
                    .SetLastObserved(SeenAt(a))
                    .Exec(ctx);
      // A failed update gives up the asset's edges too, with this one warning.
      if (e) {
        asset_warnings[i].push_back(fmt::format("system {}: {}", Quote(a.Hostname), e.Message()));
        continue;
      }
      ++r.SystemsUpdated;
      sys = &it->second;
    } else {
      // Only a starting value; both branches below replace it.
      Result<Uuid> id = Error();
      // Only the first asset of each new key has an entry, so a second one arriving here means
      // that creation failed.
      if (auto c = created_for.find(i); c != created_for.end()) {
        id = std::move(c->second);
      } else {  // an earlier asset of this key failed to create it: try again
        nlohmann::json written = SystemProps(a, key, source);
        written["last_observed"] = SeenAt(a).RFC3339();
        auto one = CreateRows(ctx, to, {graph::RawNode{"system", "red", std::move(written)}});
        id = std::move(one.front());
      }
      if (!id.ok()) {
        asset_warnings[i].push_back(fmt::format("system {}: {}", Quote(a.Hostname), id.error().Message()));
        continue;
      }
      ++r.SystemsCreated;
      // From here on, later assets with this key take the update path. The stored copy leaves out
      // last_observed, since an update writes that through its own setter and would otherwise put
      // it among the properties. The pointer survives later insertions, as unordered_map does not
      // move its elements.
      sys = &(systems[key] = Known{*id, SystemProps(a, key, source), false});
    }
    for (const Product& p : a.Products) {
      auto pid = product_ids.find(ProductKey(p));
      if (pid == product_ids.end()) continue;
      const std::pair<Uuid, Uuid> pair{sys->id, pid->second};
      // Catches a product listed twice on one asset, or on two assets of the same system.
      bool exists = linked.count(pair) > 0;
      // A system made by this import cannot have a stored edge yet, so the query is spent only on
      // systems that were there before.
      if (!exists && sys->preexisting) {
        auto found = db.GraphEdge()
                         .Query()
                         .Where({ge::TypeName.EQ("runs_software"), ge::Org.HasWith({data::tenant::ID(to.tenant)}),
                                 ge::FromNode.HasWith({gn::ID(sys->id)}), ge::ToNode.HasWith({gn::ID(pid->second)})})
                         .Exist(data::intercept::WithDrafts(ctx));
        // Without an answer the edge is left out; writing it blindly could double one that exists.
        if (!found.ok()) {
          asset_warnings[i].push_back(fmt::format("{} -> {}: {}", a.Hostname, p.Name, found.error().Message()));
          continue;
        }
        exists = *found;
      }
      if (exists) {
        ++r.EdgesExisting;
        continue;
      }
      // Noted when queued and not when written, so a repeat is seen even while the edge still
      // waits for its flush.
      linked.insert(pair);
      graph::RawEdge e;
      e.from = sys->id;
      e.to = pid->second;
      e.type_name = "runs_software";
      e.confidence = "high";
      e.source_type = "system";
      // Ids are taken in queue order, which is also the order of writing.
      e.id = edge_ids[next_edge_id++];
      edges.push_back(std::move(e));
      edge_of.push_back(PendingEdge{i, a.Hostname, p.Name});
      if (edges.size() >= graph::BatchPacer::kMaxWriteBatch) flush();
    }
  }
  // Writes the last, partly filled batch.
  if (!edges.empty()) flush();
  // Product warnings are already in the list, so they come before those of the assets.
  for (auto& w : asset_warnings) {
    for (auto& t : w) r.Warnings.push_back(std::move(t));
  }
  return r;
}

}  // namespace nq::inventory
