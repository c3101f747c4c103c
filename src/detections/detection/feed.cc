/*
 * Reads stored detections back from the graph, either as a list of rule texts or as a count with
 * the newest creation time. Both reads start from the same tenant and type filter, add their own
 * conditions and write nothing. A failed query is returned with a prefix that tells which step
 * failed.
 */
#include "detections/detection/feed.h"

#include "core/strings.h"
#include "data/errors.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "feeds/ingest.h"
#include "graph/property_match.h"
#include "graph/tlp.h"

#include <algorithm>
#include <cctype>

namespace nq::detection {
namespace {

using strings::Lower;
using strings::Trim;

namespace gn = data::graphnode;

// A missing key and a value that is not text both give the empty string, so callers test for empty
// alone.
std::string TextProp(const nlohmann::json& props, const char* key) {
  auto it = props.find(key);
  return it != props.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Going through whole Unix seconds drops the fraction, so the text has second precision and is in
// UTC.
std::string Second(const Time& t) { return Time::FromUnix(t.Unix()).UTC().RFC3339(); }

std::vector<gn::Pred> Detections(const Uuid& tenant) {
  return {gn::Org.HasWith({data::tenant::ID(tenant)}), gn::TypeName.EQ("detection")};
}

}  // namespace

nlohmann::ordered_json RuleFeed::ToJson() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Rule& r : rules) {
    list.push_back({{"id", r.id},
                    {"name", r.name},
                    {"engine", r.engine},
                    {"content", r.content},
                    {"tlp", r.tlp},
                    {"created_at", r.created_at},
                    {"updated_at", r.updated_at}});
  }
  return {{"rules", std::move(list)}, {"count", rules.size()}};
}

Result<RuleFeed> ListRules(const Context& ctx, const data::Client& db, const std::string& clearance,
                           const std::string& engine, const Uuid& tenant) {
  auto preds = Detections(tenant);
  preds.push_back(gn::TLP.In(graph::AllowedTLPs(clearance)));
  // " YARA " becomes "yara"; an engine of spaces alone becomes empty and sets no filter.
  const std::string want = Lower(Trim(engine));
  if (!want.empty()) preds.push_back(graph::PropertyTextLowerIs("artifact_type", want));
  auto nodes = db.GraphNode().Query().Where(std::move(preds)).Order(gn::CreatedAt.Desc()).All(ctx);
  if (!nodes.ok()) return Wrap(nodes.error(), "listing detection nodes: ");
  RuleFeed feed;
  for (const auto& n : *nodes) {
    const nlohmann::json& p = n->Properties;
    if (!p.is_object() || p.empty()) continue;
    const std::string content = TextProp(p, "content");
    // Content is tested here and not in the query, so the feed can hold fewer rules than nodes
    // were read.
    if (content.empty()) continue;
    const std::string kind = TextProp(p, "artifact_type");
    Rule r;
    r.id = n->ID.String();
    // The node's own label wins; the copy in the properties serves only when that is empty.
    r.name = !n->SemanticLabel.empty() ? n->SemanticLabel : TextProp(p, "semantic_label");
    r.engine = kind;
    r.content = content;
    r.tlp = n->TLP;
    r.created_at = Second(n->CreatedAt);
    r.updated_at = Second(n->UpdatedAt);
    feed.rules.push_back(std::move(r));
  }
  return feed;
}

Result<SinceCount> CountSince(const Context& ctx, const data::Client& db, const Time& since, const std::string& source,
                              const Uuid& tenant) {
  auto preds = Detections(tenant);
  preds.push_back(gn::CreatedAt.GTE(since));
  if (!source.empty()) preds.push_back(feeds::PropertyIs("source", source));
  auto n = db.GraphNode().Query().Where(preds).Count(ctx);
  if (!n.ok()) return Wrap(n.error(), "count detections since " + since.RFC3339() + ": ");
  SinceCount out;
  out.count = *n;
  if (out.count == 0) return out;
  auto newest = db.GraphNode().Query().Where(preds).Order(gn::CreatedAt.Desc()).First(ctx);
  if (!newest.ok()) {
    // The count and this read are separate queries, so the counted nodes may be gone by now; the
    // count then stands with the zero time.
    if (data::IsNotFound(newest.error())) return out;
    return Wrap(newest.error(), "load newest detection: ");
  }
  out.latest = (*newest)->CreatedAt;
  return out;
}

}  // namespace nq::detection
