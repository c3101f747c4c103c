/*
 * Turns graph rows into the JSON that the graph routes answer with, mostly by appending text
 * straight to a string instead of building a JSON tree. The writers nest: a node writes its loaded
 * edges, an edge writes its loaded end nodes, and a small helper keeps the commas right across
 * functions. A RowTexts passed down through them stores the text of each row it has written, so a
 * row met again is copied rather than rendered anew. The remaining functions build the viewer's
 * access data, shape list items and send answers.
 */
#include "api/graph/views.h"

#include "core/json.h"
#include "data/gen/consortium.h"
#include "data/gen/graph_schema_version.h"
#include "data/gen/insight.h"
#include "data/gen/user.h"
#include "consortium/membership.h"
#include "http/errors.h"

namespace nq::graph::rest {

nlohmann::json ObjectOrNull(const BodyObject& o) { return o ? nlohmann::json(*o) : nlohmann::json(); }

// Gathers what the viewer may see: the tenant, the user's TLP clearance and the active consortia.
// If the consortium lookup fails, no error is raised and no consortia are added, so the viewer
// sees less rather than more.
Viewer ViewerOf(const http::Ctx& c, const Services& s, const Caller& who) {
  Viewer v;
  v.tenant = who.tenant->ID;
  v.clearance = who.user->TLP;
  auto ids = consortium::ActiveConsortiumIDs(c.RequestContext(), *s.db, v.tenant);
  if (ids.ok()) v.consortia = std::move(*ids);
  return v;
}

// The tree form of AppendNodeResponse. A field added to one has to be added to the other, or the
// two answers drift apart.
nlohmann::ordered_json NodeResponse(const data::GraphNode& n, const Compat& compat, const Provenance& p) {
  nlohmann::ordered_json j = n.ToJson();
  j["schema_compatible"] = compat.compatible;
  j["active_schema_version"] =
      compat.active_version.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(compat.active_version);
  j["provenance"] = p.ToJson();
  return j;
}

namespace {

// Writes the members of an object one at a time, commas between them.
class Members {
 public:
  // Keeps a reference to the output, so the string must outlive this object.
  Members(std::string& out, RowTexts* texts) : out_(out), texts_(texts) {}
  // Writes the separator and the quoted key, then hands back the output for the value to follow at
  // once. The first key gives "org": and the next ,"consortium": with its leading comma. The key
  // is not escaped, so pass plain literals only.
  std::string& Key(const char* key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_ += key;
    out_ += "\":";
    return out_;
  }
  template <class T>
  void One(const char* key, const std::shared_ptr<T>& e) {
    // An edge that is not loaded leaves no key at all, not a null, and does not use up the first
    // position.
    if (!e) return;
    if (texts_) {
      texts_->Append(Key(key), *e);
    } else {
      e->AppendJson(Key(key));
    }
  }
  template <class T, class W>
  void Many(const char* key, const std::vector<std::shared_ptr<T>>& list, W write) {
    // An empty list is left out as well; no key with [] appears.
    if (list.empty()) return;
    Key(key).push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out_.push_back(',');
      write(out_, *list[i]);
    }
    out_.push_back(']');
  }

 private:
  std::string& out_;
  RowTexts* texts_;
  bool first_ = true;
};

void AppendEntity(std::string& out, const data::EntityBase& e) { e.AppendJson(out); }

// The record's fields, then its edges as far as nodes and edges share them
// (the order of their generated EdgesJson); the caller adds the rest and
// closes both objects.
template <class E>
Members OpenWithSharedEdges(std::string& out, const E& e, RowTexts* texts) {
  // AppendJsonFields leaves the record's object open and reports whether it wrote anything, so the
  // comma appears only when a field precedes "edges".
  if (e.AppendJsonFields(out)) out.push_back(',');
  out += "\"edges\":{";
  Members m(out, texts);
  m.One("org", e.Edges.Org);
  m.One("schema_version", e.Edges.SchemaVersion);
  m.One("consortium", e.Edges.Consortium);
  // The returned copy carries the comma state along: if "org" was written here, the caller's next
  // key starts with a comma.
  return m;
}

// The node's fields and edges without the closing brace.
void AppendNodeOpen(std::string& out, const data::GraphNode& n, RowTexts* texts) {
  Members m = OpenWithSharedEdges(out, n, texts);
  m.One("created_by", n.Edges.CreatedBy);
  // The same texts pointer goes down into each edge, which may write nodes with edges of their
  // own. How deep this goes depends on which edges were loaded.
  auto edge = [texts](std::string& o, const data::GraphEdge& e) { AppendEdgeJson(o, e, texts); };
  m.Many("outbound_edges", n.Edges.OutboundEdges, edge);
  m.Many("inbound_edges", n.Edges.InboundEdges, edge);
  m.Many("insights", n.Edges.Insights, AppendEntity);
  // Closes "edges" only. The node's own object stays open so that AppendNodeResponse can add
  // members to it.
  out.push_back('}');
}

// Room for a usual record's text at once, so that writing it does not grow
// the text step by step (a node with its tenant and creator: about 2.5 kB).
constexpr size_t kRowTextRoom = 1024;
constexpr size_t kNodeTextRoom = 4096;

}  // namespace

void AppendProvenanceJson(std::string& out, const Provenance& p) {
  out += "{\"kind\":";
  AppendJsonStringAsIs(out, p.kind);
  out += ",\"label\":";
  AppendJsonStringAsIs(out, p.label);
  // Absent ids are omitted. The leading comma is always right because "kind" and "label" come
  // first.
  auto id = [&](const char* key, const std::optional<Uuid>& v) {
    if (!v) return;
    out += ",\"";
    out += key;
    out += "\":\"";
    v->AppendTo(out);
    out.push_back('"');
  };
  id("user_id", p.user_id);
  id("tenant_id", p.tenant_id);
  id("consortium_id", p.consortium_id);
  out.push_back('}');
}

// Rows are keyed by address, not by id. They must stay alive and unchanged while this object is in
// use, and two loaded copies of one row are each rendered once.
void RowTexts::Append(std::string& out, const data::EntityBase& e) {
  auto [it, fresh] = texts_.try_emplace(&e);
  if (fresh) {
    it->second.reserve(kRowTextRoom);
    e.AppendJson(it->second);
  }
  out += it->second;
}

// Nodes have their own map because their text comes from AppendNodeJson, not the entity's
// AppendJson. Passing this along lets the rows nested inside share the stored texts.
void RowTexts::AppendNode(std::string& out, const data::GraphNode& n) {
  auto [it, fresh] = nodes_.try_emplace(&n);
  if (fresh) {
    it->second.reserve(kNodeTextRoom);
    AppendNodeJson(it->second, n, this);
  }
  out += it->second;
}

void AppendNodeJson(std::string& out, const data::GraphNode& n, RowTexts* texts) {
  AppendNodeOpen(out, n, texts);
  out.push_back('}');
}

void AppendEdgeJson(std::string& out, const data::GraphEdge& e, RowTexts* texts) {
  Members m = OpenWithSharedEdges(out, e, texts);
  auto node = [texts](std::string& o, const data::GraphNode& n) {
    if (texts) {
      texts->AppendNode(o, n);
    } else {
      AppendNodeJson(o, n);
    }
  };
  if (e.Edges.FromNode) node(m.Key("from_node"), *e.Edges.FromNode);
  if (e.Edges.ToNode) node(m.Key("to_node"), *e.Edges.ToNode);
  // The first brace closes "edges", the second the edge itself.
  out += "}}";
}

void AppendNodeResponse(std::string& out, const data::GraphNode& n, const Compat& compat, const Provenance& p,
                        RowTexts* texts) {
  // The extra members must come after this call and before the last brace. Each can start with a
  // comma, since "edges" has always been written by then.
  AppendNodeOpen(out, n, texts);
  out += compat.compatible ? ",\"schema_compatible\":true" : ",\"schema_compatible\":false";
  out += ",\"active_schema_version\":";
  if (compat.active_version.empty()) {
    out += "null";
  } else {
    AppendJsonStringAsIs(out, compat.active_version);
  }
  out += ",\"provenance\":";
  AppendProvenanceJson(out, p);
  out.push_back('}');
}

nlohmann::ordered_json EdgeListItem(const data::GraphEdge& e, EdgeEnds ends) {
  // Renders the whole record once and picks from it, so that ids and times keep the record's own
  // format.
  nlohmann::ordered_json full = e.ToJson();
  nlohmann::ordered_json j;
  j["id"] = full["id"];
  j["created_at"] = full["created_at"];
  j["updated_at"] = full["updated_at"];
  j["type_name"] = e.TypeName;
  for (const char* key : {"tlp", "archived", "confidence", "source_type", "verdict", "properties"}) {
    // Fields missing from the full record stay missing here; indexing without the test would add
    // them as null.
    if (full.contains(key)) j[key] = full[key];
  }
  // Takes the loaded node's id first, then the edge's own key if the caller asked for kOwnKeys,
  // else an empty string. With kOwnKeys unset and no node loaded, "from_node_id" is "", so the key
  // is present either way.
  auto end = [&](const std::shared_ptr<data::GraphNode>& loaded, int edge) -> std::string {
    if (loaded) return loaded->ID.String();
    if (ends == EdgeEnds::kOwnKeys) {
      if (auto k = e.EdgeKey(edge)) return k->String();
    }
    return {};
  };
  j["from_node_id"] = end(e.Edges.FromNode, data::graphedge::FromNode.index);
  j["to_node_id"] = end(e.Edges.ToNode, data::graphedge::ToNode.index);
  return j;
}

Error SendJSONText(http::Ctx& c, int status, std::string body) {
  c.Status(status);
  return c.SendJSONText(std::move(body));
}

Error SendRecord(http::Ctx& c, int status, const data::EntityBase& e) {
  std::string out;
  e.AppendJson(out);
  return SendJSONText(c, status, std::move(out));
}

Error InputOrServerFail(const Error& err, std::string server_text) {
  // Only invalid input shows its own message to the client, as a 400; any other error answers with
  // the caller's server_text.
  if (err.Kind() == ErrorKind::kInvalidInput) return http::Fail(400, err.Message(), err);
  return http::ServerFail(std::move(server_text), err);
}

}  // namespace nq::graph::rest
