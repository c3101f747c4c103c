/*
 * Asks a language model which ATT&CK techniques a text describes, and separately writes accepted
 * techniques into a tenant's graph. Classify sends the prompt, schema and text, then hands the
 * reply to ParseProposals, which cleans, merges and ranks it without touching the database.
 * AttachTechniques takes its proposals from the caller, checks that the tenant allows the node
 * type, then finds or creates each technique node and links the source node to it. The two halves
 * share the id pattern and keep no state between calls beyond constants built once.
 */
#include "aiskills/ttp.h"

#include "core/json.h"
#include "core/strings.h"
#include "data/gen/graph_schema.h"
#include "data/gen/graph_schema_version.h"
#include "data/gen/tenant.h"
#include "graph/edge_store.h"
#include "graph/node_store.h"
#include "graph/schema_store.h"
#include "graph/typedefs.h"
#include "graph/types.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <regex>

namespace nq::aiskills::ttp {

namespace gn = data::graphnode;
using json = nlohmann::json;

namespace {

const std::regex& TechniquePattern() {
  static const std::regex kPattern(R"(^T\d{4}(\.\d{3})?$)");
  return kPattern;
}

// ParseProposals enforces the id shape and the 0 to 1 range itself; evidence is passed on as the
// model gave it. The hex escapes are the UTF-8 bytes of a dash, and the space after them matters:
// an escape runs on through following hex digits, and the next letter is a "d".
const char kInstruction[] =
    "You are a cyber threat-intelligence analyst mapping described adversary behavior to MITRE ATT&CK.\n"
    "\n"
    "Read the analyst-supplied text and identify every MITRE ATT&CK (Enterprise) technique it describes. For each:\n"
    "- Use the real ATT&CK technique id (T#### or T####.### for a sub-technique). Prefer the most specific "
    "sub-technique the text supports.\n"
    "- Quote the exact span of the INPUT text that justifies it in \"evidence\" \xE2\x80\x94 do not paraphrase.\n"
    "- Set \"confidence\" between 0 and 1: how strongly the text supports that specific technique.\n"
    "- Only include techniques the text actually describes. Do NOT speculate about techniques that merely commonly "
    "co-occur. It is correct to return an empty list when the text describes no concrete technique.\n"
    "\n"
    "Return strictly the JSON object described by the schema.";

// A braced list becomes a JSON object when each element is a pair starting with a string,
// otherwise an array; that is why "properties" is an object and "required" an array. The parser is
// more lenient than this schema: a missing name or evidence reads as empty.
std::string AnswerSchema() {
  nlohmann::ordered_json item = {
      {"type", "object"},
      {"properties",
       {{"technique_id", {{"type", "string"}, {"description", "MITRE ATT&CK technique id, e.g. T1566 or T1566.001"}}},
        {"name", {{"type", "string"}}},
        {"tactic", {{"type", "string"}}},
        {"confidence", {{"type", "number"}, {"minimum", 0}, {"maximum", 1}}},
        {"evidence", {{"type", "string"}, {"description", "The exact span of the input text that supports this technique"}}},
        {"rationale", {{"type", "string"}}}}},
      {"required", {"technique_id", "name", "confidence", "evidence"}}};
  nlohmann::ordered_json schema = {{"type", "object"},
                                   {"required", {"techniques"}},
                                   {"properties", {{"techniques", {{"type", "array"}, {"items", std::move(item)}}}}}};
  return DumpJson(schema);
}

Error DecodeFailure(std::string why) {
  return NewError(ErrorKind::kInvalidInput, "parsing classifier output: " + why);
}

// A text member: absent or null reads as empty, any other type refuses the answer.
bool TextMember(const json& o, const char* key, std::string& out, std::string& why) {
  // When the member is absent or null, out is left untouched, so it must start empty, as it does
  // in the fresh Proposal the parser passes.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) {
    why = fmt::format("json: cannot unmarshal {} into field Proposal.{} of type string", it->type_name(), key);
    return false;
  }
  out = it->get<std::string>();
  return true;
}

// properties."external_id" equal to the id as a JSON string, by JSON path on both databases.
gn::Pred ExternalIDIs(const std::string& id) {
  // The id is captured by copy, so the predicate does not depend on the caller's string staying
  // alive.
  return gn::Pred{[id](data::sql::Selector& s) {
    data::sql::Frag f;
    const std::string col = s.C(gn::FieldProperties);
    if (s.dialect() == data::sql::Dialect::Postgres) {
      // The ->> operator yields text whatever the JSON type, so a stored number 15 would equal the
      // id "15"; the type test admits strings only.
      f.Raw("(" + col + " ->> 'external_id') = ").Arg(id).Raw(" AND jsonb_typeof(" + col +
                                                              " -> 'external_id') = 'string'");
    } else {
      f.Raw("json_extract(" + col + ", '$.external_id') = ").Arg(id).Raw(" AND json_type(" + col +
                                                                         ", '$.external_id') = 'text'");
    }
    s.Where(std::move(f));
  }};
}

}  // namespace

// The whole string must match and case counts, so "t1566" fails. ParseProposals trims and
// uppercases before calling this.
bool ValidTechniqueID(std::string_view id) { return std::regex_match(id.begin(), id.end(), TechniquePattern()); }

// Lower bounds are inclusive: 0.85 is "high", 0.84 and 0.5 are "moderate", 0.49 is "low".
std::string ConfidenceBand(double c) {
  if (c >= 0.85) return "high";
  if (c >= 0.5) return "moderate";
  return "low";
}

const Error& ErrAttackSchemaInactive() {
  static const Error kErr = NewError(ErrorKind::kInvalidInput, "MITRE ATT&CK schema is not active for this tenant");
  return kErr;
}

// A member of the wrong type refuses the entire answer, while an id of the wrong shape only drops
// its own item. For example, " t1566 " at 0.4, T1059 at 0.6 and T1566 at 1.7 give T1566 at 1.0,
// then T1059 at 0.6.
Result<std::vector<Proposal>> ParseProposals(std::string_view answer) {
  json doc;
  try {
    doc = ParseJsonLimited(strings::Trim(answer));
  } catch (const json::exception& e) {
    return DecodeFailure(e.what());
  }
  // A top-level null counts as an empty answer, as does an object whose "techniques" is missing or
  // null.
  if (!doc.is_object() && !doc.is_null()) {
    return DecodeFailure(fmt::format("json: cannot unmarshal {} into Go value of type struct", doc.type_name()));
  }
  std::vector<Proposal> kept;
  // Points into doc, so doc must stay alive and unchanged while the loop runs.
  const json* list = nullptr;
  if (doc.is_object()) {
    auto it = doc.find("techniques");
    if (it != doc.end() && !it->is_null()) {
      if (!it->is_array()) return DecodeFailure(fmt::format("json: cannot unmarshal {} into field techniques", it->type_name()));
      list = &*it;
    }
  }
  if (list) {
    for (const auto& item : *list) {
      if (item.is_null()) continue;
      if (!item.is_object()) return DecodeFailure(fmt::format("json: cannot unmarshal {} into Proposal", item.type_name()));
      Proposal p;
      std::string why;
      if (!TextMember(item, "technique_id", p.technique_id, why) || !TextMember(item, "name", p.name, why) ||
          !TextMember(item, "tactic", p.tactic, why) || !TextMember(item, "evidence", p.evidence, why) ||
          !TextMember(item, "rationale", p.rationale, why)) {
        return DecodeFailure(why);
      }
      if (auto c = item.find("confidence"); c != item.end() && !c->is_null()) {
        if (!c->is_number()) return DecodeFailure(fmt::format("json: cannot unmarshal {} into field Proposal.confidence of type float64", c->type_name()));
        p.confidence = c->get<double>();
      }
      std::string id(strings::Trim(p.technique_id));
      // The cast to unsigned char is needed because toupper is undefined for negative values,
      // which non-ASCII bytes can give as plain char.
      std::transform(id.begin(), id.end(), id.begin(), [](unsigned char ch) { return std::toupper(ch); });
      if (!ValidTechniqueID(id)) continue;
      p.technique_id = id;
      // Clamping comes before the duplicate test, so 1.2 and 1.7 for one id both become 1.0 and
      // tie; on a tie the earlier entry stays.
      p.confidence = std::clamp(p.confidence, 0.0, 1.0);
      // A stronger duplicate replaces the whole entry, keeping evidence and rationale together
      // with the confidence they belong to.
      auto same = std::find_if(kept.begin(), kept.end(), [&](const Proposal& k) { return k.technique_id == id; });
      if (same == kept.end()) kept.push_back(std::move(p));
      else if (p.confidence > same->confidence) *same = std::move(p);
    }
  }
  // Ids are unique by now, so breaking ties by id fixes the order completely: T1059 and T1566 at
  // 0.9 come out in that order.
  std::stable_sort(kept.begin(), kept.end(), [](const Proposal& a, const Proposal& b) {
    if (a.confidence != b.confidence) return a.confidence > b.confidence;
    return a.technique_id < b.technique_id;
  });
  return kept;
}

Result<std::vector<Proposal>> Classify(const Context& ctx, const tavik::llm::Provider& p,
                                       const tavik::llm::ProviderConfig& cfg, const std::string& model,
                                       const std::string& text) {
  // Blank text is refused before a model call is spent on it.
  if (strings::Trim(text).empty()) return NewError(ErrorKind::kInvalidInput, "text is empty");
  static const std::string kSchema = AnswerSchema();
  tavik::llm::ChatRequest req;
  tavik::llm::Message system, user;
  system.role = "system";
  system.content = kInstruction;
  user.role = "user";
  // The text goes out untrimmed, so quoted evidence refers to exactly what the caller supplied.
  user.content = text;
  req.messages = {std::move(system), std::move(user)};
  req.model_id = model;
  req.schema = kSchema;
  // A reply that stops in the middle of its JSON is refused by ParseProposals, not returned as a
  // partial list.
  req.max_tokens = 2048;
  req.temperature = 0.0;
  req.config = &cfg;
  auto resp = p.Chat(ctx, req);
  if (!resp.ok()) return Wrap(resp.error(), "llm chat: ");
  return ParseProposals(resp->content);
}

// Base types are allowed without reading the schema. Otherwise false means the tenant has no
// active version, no definitions, or none for this type; an error means the schema could not be
// loaded or parsed.
Result<bool> NodeTypeAllowed(const Context& ctx, const data::Client& db, const Uuid& tenant, const std::string& type) {
  if (graph::IsBaseNodeType(type)) return true;
  auto schema = graph::GetOrCreateSchema(ctx, db, tenant);
  if (!schema.ok()) return schema.error();
  auto active = graph::ActiveVersion(**schema);
  if (!active || !active->TypeDefinitions.is_object() || active->TypeDefinitions.empty()) return false;
  auto doc = graph::ParseTypeDefinitions(active->TypeDefinitions);
  if (!doc.ok()) return doc.error();
  return doc->FindNode(type) != nullptr;
}

// Finding nothing is a success holding a null pointer, so callers must test both the result and
// the pointer. The tenant condition keeps another tenant's node with the same id from matching.
Result<std::shared_ptr<data::GraphNode>> FindTechniqueByExternalID(const Context& ctx, const data::Client& db,
                                                                   const std::string& id, const Uuid& tenant) {
  auto node = db.GraphNode()
                  .Query()
                  .Where(gn::TypeName.EQ("technique"))
                  .Where(gn::Org.HasWith({data::tenant::ID(tenant)}))
                  .Where(ExternalIDIs(id))
                  .First(ctx);
  if (!node.ok()) {
    if (data::IsNotFound(node.error())) return std::shared_ptr<data::GraphNode>();
    return node.error();
  }
  return *node;
}

// Stops at the first failure and returns the error together with what was already applied: if the
// second of three proposals has a bad id, applied holds the first and the third is not tried. No
// transaction is opened here, so earlier writes are not undone by this function.
AttachResult AttachTechniques(const Context& ctx, const data::Client& db, const std::string& tlp,
                              const std::vector<AcceptedProposal>& proposals, const Uuid& actor, const Uuid& tenant,
                              const Uuid& source) {
  AttachResult out;
  auto allowed = NodeTypeAllowed(ctx, db, tenant, "technique");
  if (!allowed.ok()) {
    out.err = Wrap(allowed.error(), "checking technique type: ");
    return out;
  }
  if (!*allowed) {
    out.err = ErrAttackSchemaInactive();
    return out;
  }
  for (const auto& p : proposals) {
    // These proposals come from the caller and not straight from the parser, so ids are checked
    // again, this time without trimming or uppercasing.
    if (!ValidTechniqueID(p.technique_id)) {
      out.err = NewError(ErrorKind::kInvalidInput, "invalid technique id " + Quote(p.technique_id));
      return out;
    }
    auto found = FindTechniqueByExternalID(ctx, db, p.technique_id, tenant);
    if (!found.ok()) {
      out.err = Wrap(found.error(), "looking up technique " + p.technique_id + ": ");
      return out;
    }
    std::shared_ptr<data::GraphNode> node = *found;
    bool is_new = false;
    if (!node) {
      // The marking and name are set only on a new node; a technique already in the graph is
      // reused unchanged. An empty marking becomes "white".
      graph::NewNode n;
      n.type_name = "technique";
      n.tlp = tlp.empty() ? "white" : tlp;
      n.properties = json{{"external_id", p.technique_id}, {"name", p.name}, {"matrix", "enterprise"}};
      n.actor = actor;
      n.tenant = tenant;
      auto made = graph::CreateNode(ctx, db, n);
      if (!made.ok()) {
        out.err = Wrap(made.error(), "creating technique " + p.technique_id + ": ");
        return out;
      }
      node = *made;
      is_new = true;
    }
    graph::NewEdge e;
    e.actor = actor;
    e.tenant = tenant;
    // The edge runs from the source to the technique.
    e.from = source;
    e.to = node->ID;
    e.type_name = "uses";
    // Only the band is set on the edge, not the number: 0.9 is passed as "high".
    e.confidence = ConfidenceBand(p.confidence);
    e.source_type = "system";
    e.properties = json{{"classifier", "ttp-ai"}};
    auto edge = graph::CreateEdge(ctx, db, e);
    if (!edge.ok()) {
      out.err = Wrap(edge.error(), "linking " + p.technique_id + " via uses: ");
      return out;
    }
    // Recorded only once the edge exists, so each entry has both a node id and an edge id.
    out.applied.push_back({p.technique_id, node->ID.String(), (*edge)->ID.String(), is_new});
  }
  return out;
}

// Tactic and rationale are left out when empty; the other members are written even when zero or
// empty. The ordered type keeps them in insertion order.
nlohmann::ordered_json ToJSON(const Proposal& p) {
  nlohmann::ordered_json o = {{"technique_id", p.technique_id}, {"name", p.name}};
  if (!p.tactic.empty()) o["tactic"] = p.tactic;
  o["confidence"] = p.confidence;
  o["evidence"] = p.evidence;
  if (!p.rationale.empty()) o["rationale"] = p.rationale;
  return o;
}

nlohmann::ordered_json ToJSON(const AppliedTechnique& a) {
  return {{"technique_id", a.technique_id},
          {"technique_node_id", a.technique_node_id},
          {"edge_id", a.edge_id},
          {"technique_is_new", a.technique_is_new}};
}

}  // namespace nq::aiskills::ttp
