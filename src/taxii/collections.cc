#include "taxii/collections.h"

#include "core/strings.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "graph/property_match.h"
#include "graph/tlp.h"
#include "taxii/fields.h"

#include <algorithm>
#include <set>

namespace nq::taxii {

namespace gn = data::graphnode;

nlohmann::ordered_json ToJson(const Collection& c) {
  nlohmann::ordered_json j;
  j["id"] = c.id;
  j["title"] = c.title;
  if (!c.description.empty()) j["description"] = c.description;
  j["can_read"] = c.can_read;
  j["can_write"] = c.can_write;
  j["media_types"] = c.media_types;
  return j;
}

const std::vector<std::string>& Engines() {
  static const std::vector<std::string> engines = [] {
    std::vector<std::string> e = {"yara", "sigma", "snort", "suricata", "custom", "splunk", "elastic"};
    std::sort(e.begin(), e.end());
    return e;
  }();
  return engines;
}

std::vector<Collection> Collections() {
  std::vector<Collection> out;
  for (const std::string& e : Engines()) {
    std::string upper = e;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
    out.push_back({e, upper + " detection rules",
                   "Detection rules for the " + e + " engine, exported as STIX 2.1 indicators.", true, false,
                   {kTaxiiMediaType}});
  }
  out.push_back({kIndicatorsCollection, "Indicators",
                 "Network/host indicators (IOCs) as STIX 2.1 indicators. GET to pull, POST to contribute.", true, true,
                 {kTaxiiMediaType}});
  return out;
}

std::optional<Collection> FindCollection(std::string_view id) {
  for (Collection& c : Collections()) {
    if (c.id == id) return std::move(c);
  }
  return std::nullopt;
}

const Error& ErrCollectionNotFound() {
  static const Error e = NewError(ErrorKind::kNotFound, "collection not found");
  return e;
}

const Error& ErrMalformedCursor() {
  static const Error e = NewError(ErrorKind::kInvalidInput, "malformed pagination cursor");
  return e;
}

int64_t PageSize(int64_t limit) {
  if (limit < 1) return 100;
  return std::min<int64_t>(limit, 1000);
}

namespace {

struct PageItem {
  stix::Object object;
  Uuid node_id;
};

struct Page {
  std::vector<PageItem> items;
  bool more = false;
  std::string next;
};

std::optional<stix::Object> NodeToObject(const data::GraphNode& n, std::string_view collection, const ObjectQuery& q) {
  std::optional<stix::Object> obj;
  const nlohmann::json& props = n.Properties;
  if (collection == kIndicatorsCollection) {
    stix::IOCInput in;
    in.node_id = n.ID;
    in.node_type = n.TypeName;
    in.value = TextOf(props, "value");
    in.indicator_type = TextOf(props, "indicator_type");
    if (in.indicator_type.empty()) in.indicator_type = TextOf(props, "hash_type");
    in.tlp = n.TLP;
    in.confidence = ConfidenceOf(props);
    in.created = n.CreatedAt;
    in.modified = n.UpdatedAt;
    obj = stix::IndicatorFromIOC(in);
    if (!obj) return std::nullopt;
  } else {
    std::string content = TextOf(props, "content");
    if (content.empty()) return std::nullopt;
    std::string artifact = TextOf(props, "artifact_type");
    if (artifact != collection) return std::nullopt;
    stix::DetectionInput in;
    in.node_id = n.ID;
    in.name = n.SemanticLabel.empty() ? TextOf(props, "name") : n.SemanticLabel;
    in.pattern_type = std::move(artifact);
    in.pattern = std::move(content);
    in.tlp = n.TLP;
    in.confidence = ConfidenceOf(props);
    in.created = n.CreatedAt;
    in.modified = n.UpdatedAt;
    obj = stix::IndicatorFromDetection(in);
  }
  auto text = [&](const char* key) {
    auto it = obj->find(key);
    return it != obj->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (!q.types.empty() && std::find(q.types.begin(), q.types.end(), text("type")) == q.types.end()) return std::nullopt;
  if (!q.ids.empty() && std::find(q.ids.begin(), q.ids.end(), text("id")) == q.ids.end()) return std::nullopt;
  if (q.min_confidence > 0) {
    auto c = obj->find("confidence");
    if (c == obj->end() || !c->is_number_integer() || c->get<int64_t>() < q.min_confidence) return std::nullopt;
  }
  return obj;
}

Result<Page> PagedObjects(const Context& ctx, const data::Client& db, std::string_view clearance,
                          std::string_view collection_id, const ObjectQuery& q) {
  auto col = FindCollection(collection_id);
  if (!col) return ErrCollectionNotFound();
  const std::vector<std::string> types =
      col->id == kIndicatorsCollection ? std::vector<std::string>{"nbi", "hbi"} : std::vector<std::string>{"detection"};
  const size_t size = static_cast<size_t>(PageSize(q.limit));
  std::optional<Uuid> cursor;
  if (!q.next.empty()) {
    auto id = Uuid::Parse(q.next);
    if (!id.ok()) return ErrMalformedCursor();
    cursor = *id;
  }
  std::vector<gn::Pred> base = {gn::TypeName.In(types), gn::Org.HasWith({data::tenant::ID(q.tenant_id)}),
                                gn::Archived.EQ(false)};
  if (!clearance.empty()) base.push_back(gn::TLP.In(graph::AllowedTLPs(clearance)));
  if (!q.added_after.IsZero()) base.push_back(gn::CreatedAt.GT(q.added_after));
  // A detection collection serves the rules whose engine is its id as stored.
  if (col->id != kIndicatorsCollection) base.push_back(graph::PropertyTextIs("artifact_type", col->id));

  Page page;
  // The first batch asks for no more rows than a full page and its look-ahead
  // take; the ones after it (filters dropped nodes) for full batches.
  int batch = static_cast<int>(std::min<size_t>(kNodeBatch, size + 1));
  for (;;) {
    std::vector<gn::Pred> where = base;
    if (cursor) where.push_back(gn::ID.GT(*cursor));
    int read = 0;
    bool full = false;
    Error e = db.GraphNode().Query().Where(std::move(where)).Order(gn::ID.Asc()).Limit(batch).Each(
        ctx, [&](const data::GraphNode& n) -> Error {
          ++read;
          if (full) return Error();
          cursor = n.ID;
          auto obj = NodeToObject(n, col->id, q);
          if (!obj) return Error();
          page.items.push_back({std::move(*obj), n.ID});
          if (page.items.size() > size) full = true;
          return Error();
        });
    if (e) return Wrap(e, "taxii: listing nodes: ");
    if (full) {
      page.items.pop_back();
      page.more = true;
      page.next = page.items.back().node_id.String();
      return page;
    }
    if (read < batch) return page;
    batch = kNodeBatch;
  }
}

}  // namespace

std::vector<stix::Object> ReferencedMarkings(const std::vector<stix::Object>& objects) {
  std::vector<stix::Object> out;
  std::set<std::string> seen;
  for (const stix::Object& o : objects) {
    auto refs = o.find("object_marking_refs");
    if (refs == o.end() || !refs->is_array()) continue;
    for (const auto& r : *refs) {
      if (!r.is_string()) continue;
      const std::string ref = r.get<std::string>();
      if (!seen.insert(ref).second) continue;
      for (const std::string& level : graph::TLPLevels()) {
        if (stix::TLPMarkingRef(level) != ref) continue;
        if (auto m = stix::TLPMarkingObject(level)) out.push_back(std::move(*m));
        break;
      }
    }
  }
  return out;
}

Result<stix::Envelope> ListObjects(const Context& ctx, const data::Client& db, std::string_view clearance,
                                   std::string_view collection_id, const ObjectQuery& q) {
  auto page = PagedObjects(ctx, db, clearance, collection_id, q);
  if (!page.ok()) return page.error();
  stix::Envelope env;
  env.more = page->more;
  env.next = page->next;
  env.objects.reserve(page->items.size() + 4);
  for (PageItem& it : page->items) env.objects.push_back(std::move(it.object));
  for (stix::Object& m : ReferencedMarkings(env.objects)) env.objects.push_back(std::move(m));
  return env;
}

Result<stix::Manifest> Manifest(const Context& ctx, const data::Client& db, std::string_view clearance,
                                std::string_view collection_id, const ObjectQuery& q) {
  auto page = PagedObjects(ctx, db, clearance, collection_id, q);
  if (!page.ok()) return page.error();
  stix::Manifest m;
  m.more = page->more;
  m.next = page->next;
  for (const PageItem& it : page->items) {
    auto text = [&](const char* key) {
      auto f = it.object.find(key);
      return f != it.object.end() && f->is_string() ? f->get<std::string>() : std::string();
    };
    m.objects.push_back({text("id"), text("created"), text("modified"), kStixMediaType});
  }
  return m;
}

}  // namespace nq::taxii
