#include "taxii/collections.h"

#include "core/json.h"
#include "core/strings.h"
#include "data/codec.h"
#include "data/driver/driver.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "graph/property_match.h"
#include "graph/tlp.h"
#include "taxii/fields.h"

#include <algorithm>
#include <charconv>
#include <functional>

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

// What a page reads of a node's properties, picked from their text as
// nlohmann::json::parse reads it (the record's own decoding): a text member
// counts only when it is a string, `confidence` as ConfidenceOf reads it, and
// of repeated keys the last one wins. No document is built.
struct NodeProperties {
  std::string value, indicator_type, hash_type, content, artifact_type, name;
  int64_t confidence = 0;

  void Clear() {
    for (std::string* t : {&value, &indicator_type, &hash_type, &content, &artifact_type, &name}) t->clear();
    confidence = 0;
  }
};

class PropertyReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit PropertyReader(NodeProperties& p) : p_(p) {}

  // False when the text is not JSON, as the record's decoding refuses it.
  bool Read(std::string_view text) {
    p_.Clear();
    depth_ = 0;
    top_object_ = false;
    slot_ = nullptr;
    confidence_ = false;
    if (text.empty()) return true;  // no properties
    if (ReadFlat(text)) return true;
    p_.Clear();
    if (nlohmann::json::sax_parse(text, this)) return true;
    p_.Clear();
    return false;
  }

  // The usual form read without the parser: one object of ASCII keys and
  // values that are strings without escapes, integers of up to 18 digits,
  // true, false or null. False for anything else (the parser reads it).
  bool ReadFlat(std::string_view t) {
    size_t i = 0;
    auto ws = [&] {
      while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    };
    auto plain = [&](std::string_view& out) {  // a string without escapes, controls or non-ASCII bytes
      if (i >= t.size() || t[i] != '"') return false;
      const size_t from = ++i;
      while (i < t.size() && t[i] != '"') {
        const auto c = static_cast<unsigned char>(t[i]);
        if (c == '\\' || c < 0x20 || c >= 0x80) return false;
        ++i;
      }
      if (i >= t.size()) return false;
      out = t.substr(from, i++ - from);
      return true;
    };
    ws();
    if (i >= t.size() || t[i++] != '{') return false;
    ws();
    if (i < t.size() && t[i] == '}') {
      ++i;
    } else {
      for (;;) {
        std::string_view k, v;
        ws();
        if (!plain(k)) return false;
        ws();
        if (i >= t.size() || t[i++] != ':') return false;
        ws();
        if (i >= t.size()) return false;
        std::string* slot = Slot(k);
        if (slot) slot->clear();
        if (k == "confidence") p_.confidence = 0;
        if (t[i] == '"') {
          if (!plain(v)) return false;
          if (slot) slot->assign(v);
        } else if (t[i] == '-' || (t[i] >= '0' && t[i] <= '9')) {
          const size_t from = i;
          if (t[i] == '-') ++i;
          const size_t digits = i;
          while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
          const size_t n = i - digits;
          if (n == 0 || n > 18 || (n > 1 && t[digits] == '0')) return false;
          if (i < t.size() && (t[i] == '.' || t[i] == 'e' || t[i] == 'E')) return false;
          int64_t value = 0;
          std::from_chars(t.data() + from, t.data() + i, value);
          if (k == "confidence") p_.confidence = value;
        } else {
          bool literal = false;
          for (std::string_view word : {"true", "false", "null"}) {
            if (t.substr(i, word.size()) == word) {
              i += word.size();
              literal = true;
              break;
            }
          }
          if (!literal) return false;
        }
        ws();
        if (i >= t.size()) return false;
        if (t[i] == '}') {
          ++i;
          break;
        }
        if (t[i++] != ',') return false;
      }
    }
    ws();
    return i == t.size();
  }

  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t v) override { return Number(nlohmann::json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Number(nlohmann::json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Number(nlohmann::json(v)); }
  bool string(string_t& v) override {
    if (Top() && slot_) *slot_ = std::move(v);
    return Scalar();
  }
  bool binary(binary_t&) override { return Scalar(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_object_ = true;
    Scalar();
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1 || !top_object_) return true;
    confidence_ = k == "confidence";
    if (confidence_) p_.confidence = 0;
    slot_ = Slot(k);
    if (slot_) slot_->clear();
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    Scalar();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // The text member a top-level key fills, if any.
  std::string* Slot(std::string_view k) {
    if (k == "value") return &p_.value;
    if (k == "indicator_type") return &p_.indicator_type;
    if (k == "hash_type") return &p_.hash_type;
    if (k == "content") return &p_.content;
    if (k == "artifact_type") return &p_.artifact_type;
    if (k == "name") return &p_.name;
    return nullptr;
  }

  // A member of the top-level object is being read.
  bool Top() const { return depth_ == 1 && top_object_; }
  // A value was read: the key it belonged to is done with.
  bool Scalar() {
    if (depth_ == 1) {
      slot_ = nullptr;
      confidence_ = false;
    }
    return true;
  }
  bool Number(const nlohmann::json& n) {
    if (Top() && confidence_) p_.confidence = ConfidenceOf(nlohmann::json{{"confidence", n}});
    return Scalar();
  }

  NodeProperties& p_;
  int depth_ = 0;
  bool top_object_ = false;
  std::string* slot_ = nullptr;
  bool confidence_ = false;
};

// Builds each node's indicator as its row is read, with buffers kept from row
// to row.
class NodeIndicators {
 public:
  explicit NodeIndicators(std::string_view collection) : collection_(collection) {}

  // The node's indicator, or nothing when the node is left out of the page.
  const stix::Indicator* Of(const data::GraphNode& n, const ObjectQuery& q) {
    const NodeProperties& p = props_;
    if (collection_ == kIndicatorsCollection) {
      Common(ioc_, n, p);
      ioc_.value = p.value;
      ioc_.indicator_type = p.indicator_type.empty() ? p.hash_type : p.indicator_type;
      if (!stix::IndicatorOf(ioc_, out_)) return nullptr;
    } else {
      if (p.content.empty() || p.artifact_type != collection_) return nullptr;
      Common(det_, n, p);
      det_.name = n.SemanticLabel.empty() ? p.name : n.SemanticLabel;
      det_.pattern_type = p.artifact_type;
      det_.pattern = p.content;
      stix::IndicatorOf(det_, out_);
    }
    // Every object here is an indicator: the type filter is decided before
    // any row is read.
    if (!q.ids.empty() && std::find(q.ids.begin(), q.ids.end(), out_.id) == q.ids.end()) return nullptr;
    if (q.min_confidence > 0 && out_.confidence < q.min_confidence) return nullptr;
    return &out_;
  }

  NodeProperties& props() { return props_; }

 private:
  // What both inputs take of the node alike.
  template <class Input>
  static void Common(Input& in, const data::GraphNode& n, const NodeProperties& p) {
    in.node_id = n.ID;
    in.tlp = n.TLP;
    in.confidence = p.confidence;
    in.created = n.CreatedAt;
    in.modified = n.UpdatedAt;
  }

  std::string_view collection_;
  NodeProperties props_;
  stix::IOCInput ioc_;
  stix::DetectionInput det_;
  stix::Indicator out_;
};

// The node columns a page reads; the properties come last, as text.
const std::vector<std::string>& PageColumns() {
  static const std::vector<std::string> columns = {gn::FieldID,   gn::FieldCreatedAt,    gn::FieldUpdatedAt,
                                                   gn::FieldTLP,  gn::FieldSemanticLabel, gn::FieldProperties};
  return columns;
}

// What a page ends with: whether a further object exists, and the node of
// the page's last one.
struct PageEnd {
  bool more = false;
  Uuid last;
};

// Reads the page's nodes and hands each indicator to `take`, in node order,
// until the page is full and one more exists.
Result<PageEnd> ReadPage(const Context& ctx, const data::Client& db, std::string_view clearance,
                         std::string_view collection_id, const ObjectQuery& q,
                         const std::function<void(const stix::Indicator&)>& take) {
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
  PageEnd end;
  // Every object is an indicator: a type filter without it keeps nothing.
  if (!q.types.empty() && std::find(q.types.begin(), q.types.end(), "indicator") == q.types.end()) return end;
  std::vector<gn::Pred> base = {gn::TypeName.In(types), gn::Org.HasWith({data::tenant::ID(q.tenant_id)}),
                                gn::Archived.EQ(false)};
  if (!clearance.empty()) base.push_back(gn::TLP.In(graph::AllowedTLPs(clearance)));
  if (!q.added_after.IsZero()) base.push_back(gn::CreatedAt.GT(q.added_after));
  // A detection collection serves the rules whose engine is its id as stored.
  if (col->id != kIndicatorsCollection) base.push_back(graph::PropertyTextIs("artifact_type", col->id));
  // The database drops the nodes below the confidence asked for; each row
  // read is still checked as its object is built.
  if (q.min_confidence > 0) base.push_back(graph::PropertyAtLeast("confidence", q.min_confidence));

  NodeIndicators indicators(col->id);
  PropertyReader properties(indicators.props());
  data::GraphNode node;
  std::vector<std::string> plain;  // the columns the record reads
  std::optional<data::RowReader> reader;
  size_t taken = 0;
  // The first batch asks for no more rows than a full page and its look-ahead
  // take; the ones after it (rows left out after reading) for full batches.
  int batch = static_cast<int>(std::min<size_t>(kNodeBatch, size + 1));
  for (;;) {
    auto query = db.GraphNode().Query().Where(base);
    if (cursor) query.Where(gn::ID.GT(*cursor));
    query.AddFields(PageColumns());
    int read = 0;
    Error e = query.Order(gn::ID.Asc()).Limit(batch).EachRow(
        ctx, [&](const data::driver::RowView& row, const std::vector<std::string>& columns) -> Error {
          ++read;
          if (end.more) return Error();
          if (!reader) {
            if (columns.empty() || columns.back() != gn::FieldProperties) return NewError("unexpected node columns");
            plain.assign(columns.begin(), columns.end() - 1);
            reader.emplace(data::GraphNodeDescriptor(), plain);
          }
          if (Error err = reader->Assign(node, row)) return err;
          cursor = node.ID;
          const data::driver::CellView props = row.At(columns.size() - 1);
          const bool text = props.type == data::driver::CellView::Text || props.type == data::driver::CellView::Blob;
          if (!properties.Read(text ? props.data : std::string_view())) return NewError("invalid character in JSON value");
          const stix::Indicator* ind = indicators.Of(node, q);
          if (!ind) return Error();
          if (taken == size) {
            end.more = true;
            return Error();
          }
          take(*ind);
          ++taken;
          end.last = node.ID;
          return Error();
        });
    if (e) return Wrap(e, "taxii: listing nodes: ");
    if (end.more || read < batch) return end;
    batch = kNodeBatch;
  }
}

// The envelope's text, its objects written as they come. Its head, which
// `more` and `next` decide, is written last into room kept at the front.
class EnvelopeText {
 public:
  // Room for `objects` indicators of the usual size, so that the text is
  // seldom moved as it grows.
  explicit EnvelopeText(size_t objects) {
    out_.reserve(kHeadRoom + objects * kObjectBytes);
    out_.assign(kHeadRoom, ' ');
  }

  void Add(const stix::Indicator& ind) {
    if (out_.size() > kHeadRoom) out_ += ',';
    stix::AppendIndicatorJson(out_, ind);
    if (!ind.marking_ref.empty() && std::find(refs_.begin(), refs_.end(), ind.marking_ref) == refs_.end()) {
      refs_.push_back(ind.marking_ref);
    }
  }

  std::string Finish(const PageEnd& end) {
    for (std::string_view ref : refs_) {
      std::string_view marking = stix::TLPMarkingText(stix::TLPLevelOfMarkingRef(ref));
      if (marking.empty()) continue;
      if (out_.size() > kHeadRoom) out_ += ',';
      out_ += marking;
    }
    out_ += "]}";
    return FinishPaged(std::move(out_), end);
  }

  // Writes the head of a paged record (`more`, `next`, the opening of
  // `objects`) into the room kept before `body`'s items.
  static std::string FinishPaged(std::string body, const PageEnd& end) {
    std::string head = end.more ? "{\"more\":true,\"next\":\"" : "{";
    if (end.more) {
      end.last.AppendTo(head);
      head += "\",";
    }
    head += "\"objects\":[";
    const size_t at = kHeadRoom - head.size();
    body.replace(at, head.size(), head);
    if (at > 0) body.erase(0, at);
    return body;
  }

  // The longest head: {"more":true,"next":"<36>","objects":[
  static constexpr size_t kHeadRoom = 70;
  // An indicator of a network value with its marking, about.
  static constexpr size_t kObjectBytes = 448;

 private:
  std::string out_;
  std::vector<std::string_view> refs_;
};

}  // namespace

Result<std::string> ListObjects(const Context& ctx, const data::Client& db, std::string_view clearance,
                                std::string_view collection_id, const ObjectQuery& q) {
  EnvelopeText text(static_cast<size_t>(PageSize(q.limit)));
  auto end = ReadPage(ctx, db, clearance, collection_id, q, [&](const stix::Indicator& ind) { text.Add(ind); });
  if (!end.ok()) return end.error();
  return text.Finish(*end);
}

Result<std::string> Manifest(const Context& ctx, const data::Client& db, std::string_view clearance,
                             std::string_view collection_id, const ObjectQuery& q) {
  std::string out;
  out.reserve(EnvelopeText::kHeadRoom + static_cast<size_t>(PageSize(q.limit)) * 160);
  out.assign(EnvelopeText::kHeadRoom, ' ');
  auto end = ReadPage(ctx, db, clearance, collection_id, q, [&](const stix::Indicator& ind) {
    out += out.size() > EnvelopeText::kHeadRoom ? ",{\"id\":" : "{\"id\":";
    AppendJsonStringAsIs(out, ind.id);
    out += ",\"date_added\":\"";
    stix::AppendStixTime(out, ind.created);
    out += "\",\"version\":\"";
    stix::AppendStixTime(out, ind.modified);
    out += "\",\"media_type\":";
    AppendJsonStringAsIs(out, kStixMediaType);
    out += '}';
  });
  if (!end.ok()) return end.error();
  out += "]}";
  return EnvelopeText::FinishPaged(std::move(out), *end);
}

}  // namespace nq::taxii
