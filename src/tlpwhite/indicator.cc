/*
 * Parses the broker's delta answer and gives an indicator its two derived forms: the text its
 * signature covers and the graph node it becomes. ParseDeltaResponse fills the BrokerIndicator
 * that the other two functions take, and the kKinds table decides which kinds can become nodes. No
 * state is kept between calls.
 */
#include "tlpwhite/indicator.h"

#include <string_view>

namespace nq::tlpwhite {
namespace {

// A member of an indicator read into `out`; absent or null leaves it as it is.
template <class T>
Error Read(const nlohmann::json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return Errorf("indicator member {} is not a string", key);
    out = it->get<std::string>();
  } else {
    // Unsigned numbers pass as well; 5.0 or "5" is refused instead of converted.
    if (!it->is_number_integer()) return Errorf("indicator member {} is not an integer", key);
    out = it->get<int64_t>();
  }
  return {};
}

// Ties a feed kind to the node type it becomes and to the property that stores the kind: "md5"
// gives an "hbi" node with hash_type "md5".
struct KindRow {
  std::string_view kind, type, property;
};
constexpr KindRow kKinds[] = {
    {"ip", "nbi", "indicator_type"},   {"cidr", "nbi", "indicator_type"}, {"domain", "nbi", "indicator_type"},
    {"url", "nbi", "indicator_type"},  {"email", "nbi", "indicator_type"}, {"md5", "hbi", "hash_type"},
    {"sha1", "hbi", "hash_type"},      {"sha256", "hbi", "hash_type"},     {"sha512", "hbi", "hash_type"},
};

}  // namespace

Result<std::vector<BrokerIndicator>> ParseDeltaResponse(const std::string& body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return NewError("the answer is not JSON");
  if (!j.is_object()) return NewError("the answer is not a JSON object");
  std::vector<BrokerIndicator> out;
  auto list = j.find("indicators");
  if (list == j.end() || list->is_null()) return out;
  if (!list->is_array()) return NewError("indicators is not a list");
  out.reserve(list->size());
  for (const auto& e : *list) {
    if (!e.is_object()) return NewError("an indicator is not a JSON object");
    BrokerIndicator in;
    // The braced list reads all the members, in order, before the loop starts, so the first
    // failing member is the one reported. One bad indicator fails the whole answer.
    for (Error err : {Read(e, "tx_id", in.tx_id), Read(e, "id", in.id), Read(e, "kind", in.kind),
                      Read(e, "value", in.value), Read(e, "source", in.source), Read(e, "tags", in.tags),
                      Read(e, "context", in.context), Read(e, "signature", in.signature),
                      Read(e, "created_at", in.created_at)}) {
      if (err) return err;
    }
    out.push_back(std::move(in));
  }
  return out;
}

std::string SignedMessage(const BrokerIndicator& in) {
  std::string m;
  m.reserve(in.id.size() + in.kind.size() + in.value.size() + in.source.size() + in.tags.size() +
            in.context.size() + 5);
  for (const std::string* part : {&in.id, &in.kind, &in.value, &in.source, &in.tags, &in.context}) {
    if (part != &in.id) m += '|';
    m += *part;
  }
  return m;
}

Result<NodeProps> BrokerIndicatorToNodeProps(const BrokerIndicator& in) {
  for (const KindRow& row : kKinds) {
    if (row.kind != in.kind) continue;
    NodeProps out{std::string(row.type), nlohmann::json::object()};
    out.properties["value"] = in.value;
    out.properties[std::string(row.property)] = in.kind;
    out.properties["source"] = in.source;
    if (!in.tags.empty()) out.properties["tags"] = in.tags;
    if (!in.context.empty()) out.properties["context"] = in.context;
    if (!in.id.empty()) out.properties["external_id"] = in.id;
    return out;
  }
  // Syncer::Pass reads kInvalidInput as never storable and moves on; another kind of error would
  // hold its cursor below this item.
  return NewError(ErrorKind::kInvalidInput, "unsupported indicator kind " + Quote(in.kind));
}

}  // namespace nq::tlpwhite
