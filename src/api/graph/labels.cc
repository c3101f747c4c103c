// The tenant's label vocabularies, a node's labels and the distinct values the
// front end offers in its filters.
#include "core/reqbody.h"
#include "core/strings.h"
#include "data/errors.h"
#include "data/gen/graph_schema.h"
#include "data/gen/tenant.h"
#include "data/sql/builder.h"
#include "graph/labels.h"
#include "api/graph/views.h"
#include "graph/schema_store.h"
#include "http/errors.h"

#include <algorithm>
#include <set>

namespace nq::graph::rest {
namespace {
namespace gn = data::graphnode;

using Vocabulary = std::map<std::string, std::vector<std::string>>;

// The two vocabulary bodies differ only in the name of their field, which is why each has its own
// type. Both map a key to the list of values allowed for it.
struct AllowedLabelsInput {
  Vocabulary allowed_labels;
};
NQ_BODY(AllowedLabelsInput, NQ_FIELD(allowed_labels))
struct AllowedSemanticLabelsInput {
  Vocabulary allowed_semantic_labels;
};
NQ_BODY(AllowedSemanticLabelsInput, NQ_FIELD(allowed_semantic_labels))
struct NodeLabelsInput {
  // One value for each key, unlike the vocabularies, which hold a list.
  std::map<std::string, std::string> labels;
};
NQ_BODY(NodeLabelsInput, NQ_FIELD(labels))

nlohmann::json Lowered(const Vocabulary& in) {
  // Starts as an object, so an empty vocabulary is stored as an empty object and not as null.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, vs] : in) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& v : vs) list.push_back(strings::Lower(v));
    // Keys that differ only in case fall together and the later one in map order wins: "Env" with
    // "Prod" and "env" with "Dev" leave "env" with "dev", as capitals sort first.
    out[strings::Lower(k)] = std::move(list);
  }
  return out;
}

// Gives a client an object even where the column holds null.
nlohmann::json OrEmpty(const nlohmann::json& j) { return j.is_object() ? j : nlohmann::json::object(); }

// GET of one vocabulary column of the schema record.
Error GetVocabulary(http::Ctx& c, const Services& s, const char* key, bool semantic) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto schema = GetOrCreateSchema(c.RequestContext(), *s.db, who->tenant->ID);
  if (!schema.ok()) return http::ServerFail("failed to load schema", schema.error());
  const auto& stored = semantic ? (*schema)->AllowedSemanticLabels : (*schema)->AllowedLabels;
  return SendJSON(c, 200, nlohmann::ordered_json{{key, OrEmpty(stored)}});
}

// PUT of one vocabulary column: keys and values lower-cased, the whole value replaced.
Error SetVocabulary(http::Ctx& c, const Services& s, const char* key, bool semantic, const char* save_fail) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  nlohmann::json value;
  // The body is parsed before the schema is loaded, so a malformed one is refused without touching
  // the record. Both branches leave the lower-cased vocabulary in the same variable.
  if (semantic) {
    AllowedSemanticLabelsInput in;
    if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
    value = Lowered(in.allowed_semantic_labels);
  } else {
    AllowedLabelsInput in;
    if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
    value = Lowered(in.allowed_labels);
  }
  auto schema = GetOrCreateSchema(c.RequestContext(), *s.db, who->tenant->ID);
  if (!schema.ok()) return http::ServerFail("failed to load schema", schema.error());
  // Only the chosen column is set on the record, so saving one vocabulary leaves the other as it
  // was.
  auto u = s.db->GraphSchema().UpdateOneID((*schema)->ID);
  if (semantic) {
    u.SetAllowedSemanticLabels(value);
  } else {
    u.SetAllowedLabels(value);
  }
  if (Error e = u.Exec(c.RequestContext())) return http::ServerFail(save_fail, e);
  // Answers with the lower-cased value that was saved, not with the body as sent.
  return SendJSON(c, 200, nlohmann::ordered_json{{key, value}});
}

}  // namespace

// The field name and the flag have to agree in these four wrappers: the name labels the answer,
// while the flag picks the column. For the setters the flag also picks the body type.
Error GetAllowedLabels(http::Ctx& c, const Services& s) { return GetVocabulary(c, s, "allowed_labels", false); }
Error SetAllowedLabels(http::Ctx& c, const Services& s) {
  return SetVocabulary(c, s, "allowed_labels", false, "failed to save labels");
}
Error GetAllowedSemanticLabels(http::Ctx& c, const Services& s) {
  return GetVocabulary(c, s, "allowed_semantic_labels", true);
}
Error SetAllowedSemanticLabels(http::Ctx& c, const Services& s) {
  return SetVocabulary(c, s, "allowed_semantic_labels", true, "failed to save semantic labels");
}

Error SetNodeLabels(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = Uuid::Parse(c.Param("id"));
  if (!id.ok()) return http::Fail(400, "invalid node id");
  NodeLabelsInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  labels::Map::Pairs pairs;
  // Lower-cased like the stored vocabulary, so the comparison below can be exact. Of two keys that
  // differ only in case, the later in map order stays.
  for (const auto& [k, v] : in.labels) pairs[strings::Lower(k)] = strings::Lower(v);
  const Context& ctx = c.RequestContext();
  auto schema = GetOrCreateSchema(ctx, *s.db, who->tenant->ID);
  if (!schema.ok()) return http::ServerFail("failed to load schema", schema.error());
  const nlohmann::json& allowed = (*schema)->AllowedLabels;
  // A tenant without a vocabulary has no restriction, and any labels pass.
  if (allowed.is_object() && !allowed.empty()) {
    for (const auto& [k, v] : pairs) {
      auto it = allowed.find(k);
      if (it == allowed.end()) return http::Fail(400, "label key not in allowed list: " + k);
      // A key with an empty list takes any value. If "env" allows "prod" and "dev" and "owner" has
      // an empty list, then env=prod and owner=ann pass, env=test is refused for its value and
      // region=eu for its key.
      if (it->is_array() && !it->empty() && std::find(it->begin(), it->end(), nlohmann::json(v)) == it->end()) {
        return http::Fail(400, "label value '" + v + "' not allowed for key '" + k + "'");
      }
    }
  }
  // The tenant is part of the query, so another tenant's node is answered like one that does not
  // exist. As the labels were checked first, a label that is not allowed gives 400 even for an
  // unknown node.
  auto node =
      s.db->GraphNode().Query().Where(gn::ID(*id)).Where(gn::Org.HasWith({data::tenant::ID(who->tenant->ID)})).Only(ctx);
  if (!node.ok()) {
    if (data::IsNotFound(node.error())) return http::Fail(404, "node not found");
    return http::ServerFail("failed to load node", node.error());
  }
  // The new set replaces the old one whole: a label left out of the request is dropped from the
  // node.
  auto saved = (*node)->Update().SetLabels(labels::Map(std::move(pairs)).ToJson()).Save(ctx);
  if (!saved.ok()) return http::ServerFail("failed to update labels", saved.error());
  return SendJSON(c, 200, (*saved)->ToJson());
}

Error DistinctValues(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  const std::string key(strings::Trim(c.Query("key")));
  if (key.empty()) return http::Fail(400, "key query param is required");
  const Context& ctx = c.RequestContext();
  // The base of both branches: the tenant's nodes that are not archived. Each branch adds its own
  // conditions.
  auto own = s.db->GraphNode().Query().Where(gn::Org.HasWith({data::tenant::ID(who->tenant->ID)})).Where(gn::Archived(false));
  // Being a set, it removes repeats and gives the answer a sorted order.
  std::set<std::string> values;
  if (key == "malware_family") {
    // Only nodes whose malware_family is a non-empty JSON string are read.
    own.Where(gn::Pred{[](data::sql::Selector& sel) {
      // The column name comes from the selector, and no request text enters the SQL. Both forms
      // ask for the JSON type as well as the text, so a number or null under the key is passed
      // over.
      const std::string col = sel.C(gn::FieldProperties);
      data::sql::Frag f;
      if (sel.dialect() == data::sql::Dialect::Postgres) {
        f.Raw("jsonb_typeof(" + col + " -> 'malware_family') = 'string' AND (" + col + " ->> 'malware_family') <> ''");
      } else {
        f.Raw("json_type(" + col + ", '$.malware_family') = 'text' AND json_extract(" + col +
              ", '$.malware_family') <> ''");
      }
      sel.Where(std::move(f));
    }});
    auto rows = own.Select({gn::FieldProperties}).Strings(ctx);
    if (!rows.ok()) return http::ServerFail("failed to load malware families", rows.error());
    for (const auto& text : *rows) {
      // Parsing without exceptions: unreadable text gives a discarded value, which is not an
      // object, so the row is skipped and the request goes on.
      auto j = nlohmann::json::parse(text, nullptr, false);
      if (j.is_object() && j.contains("malware_family") && j["malware_family"].is_string()) {
        std::string v = j["malware_family"].get<std::string>();
        if (!v.empty()) values.insert(std::move(v));
      }
    }
  } else if (key == "semantic_label") {
    // Null and empty labels are filtered out in the query, so the rows can go into the set
    // unchecked.
    auto rows = own.Where(gn::SemanticLabel.NotNil()).Where(gn::SemanticLabel.NEQ("")).Select({gn::FieldSemanticLabel}).Strings(ctx);
    if (!rows.ok()) return http::ServerFail("failed to load semantic labels", rows.error());
    values.insert(rows->begin(), rows->end());
  } else {
    return http::Fail(400, "unsupported key (allowed: semantic_label, malware_family)");
  }
  // Echoes the trimmed key, and the values are an empty list when no node has one.
  return SendJSON(c, 200, nlohmann::ordered_json{{"key", key}, {"values", std::vector<std::string>(values.begin(), values.end())}});
}

}  // namespace nq::graph::rest
