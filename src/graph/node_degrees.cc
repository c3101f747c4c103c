#include "graph/node_degrees.h"

#include "core/jsonwrite.h"
#include "data/driver/driver.h"
#include "data/migrate/kept_state.h"
#include "data/value.h"


#include <map>
#include <string_view>
#include <tuple>

namespace nq::graph {

namespace {

namespace drv = data::driver;

// Counts stay far below 2^31 (edges at one node), so both fit one integer.
constexpr int64_t kPackShift = int64_t{1} << 32;

}  // namespace

const std::array<const char*, 3>& NodeDegreeTriggers() { return data::migrate::kNodeDegreeTriggers; }

namespace {

// The kept counts of one batch, one element of the JSON array ? per node and
// key ([node, tenant, archived, draft, level, out, in], the values as the
// edge rows store them), added as graph_node_degrees_ai adds each edge's.
constexpr const char* kAddBatchDegrees =
    "INSERT INTO graph_node_degrees (node, graph_edge_org, archived, draft, tlp, out_n, in_n) "
    "SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]'), json_extract(value, '$[2]'), "
    "json_extract(value, '$[3]'), json_extract(value, '$[4]'), json_extract(value, '$[5]'), "
    "json_extract(value, '$[6]') FROM json_each(?) WHERE true "
    "ON CONFLICT (node, graph_edge_org, archived, draft, tlp) DO UPDATE SET out_n = out_n + excluded.out_n, "
    "in_n = in_n + excluded.in_n";

const std::string& DeclaredInsertTrigger() {
  static const std::string sql = [] {
    for (const auto& k : data::migrate::KeptTables()) {
      for (const auto& t : k.triggers) {
        if (t.name == std::string_view(data::migrate::kNodeDegreeTriggers[0])) return t.sql;
      }
    }
    return std::string();
  }();
  return sql;
}

}  // namespace

Result<bool> HoldBatchDegrees(const Context& ctx, const data::Client& tx) {
  if (!tx.valid() || tx.dialect() != drv::Dialect::SQLite) return false;
  auto& d = *tx.config().driver;
  // Only under the declared insert trigger, which honours the mark: under
  // another one (or none) each edge is counted as that trigger counts it.
  auto found = d.Query(ctx, "SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ? AND sql = ?",
                       {data::migrate::kNodeDegreeTriggers[0], DeclaredInsertTrigger()});
  if (!found.ok()) return found.error();
  if (found->rows.empty()) return false;
  if (auto r = d.Exec(ctx, std::string("INSERT INTO ") + data::migrate::kEdgeBatchTable + " (id) VALUES (1)", {});
      !r.ok()) {
    return r.error();
  }
  return true;
}

Error AddBatchDegrees(const Context& ctx, const data::Client& tx, const std::vector<BatchEdge>& edges) {
  auto& d = *tx.config().driver;
  // (node, tenant, archived, draft, level) -> (out, in), in the nodes' key
  // order: the upserts walk the counts' index from one end to the other.
  using Key = std::tuple<std::string, std::string, bool, bool, std::string>;
  std::map<Key, std::pair<int64_t, int64_t>> sums;
  for (const BatchEdge& e : edges) {
    if (!e.tenant) continue;
    const std::string tenant = e.tenant->String();
    if (e.from) ++sums[Key{e.from->String(), tenant, e.archived, e.draft, e.tlp}].first;
    if (e.to) ++sums[Key{e.to->String(), tenant, e.archived, e.draft, e.tlp}].second;
  }
  if (!sums.empty()) {
    std::string rows = "[";
    for (const auto& [k, n] : sums) {
      if (rows.size() > 1) rows += ',';
      rows += "[\"" + std::get<0>(k) + "\",\"" + std::get<1>(k) + "\"," + (std::get<2>(k) ? "1," : "0,") +
              (std::get<3>(k) ? "1," : "0,");
      jsonwrite::AppendString(rows, std::get<4>(k));
      rows += "," + std::to_string(n.first) + "," + std::to_string(n.second) + "]";
    }
    rows += "]";
    if (auto r = d.Exec(ctx, kAddBatchDegrees, {std::move(rows)}); !r.ok()) return r.error();
  }
  if (auto r = d.Exec(ctx, std::string("DELETE FROM ") + data::migrate::kEdgeBatchTable, {}); !r.ok()) {
    return r.error();
  }
  return Error();
}

data::sql::Frag KeptOrLiveDegrees(const std::string& node_id, const KeptDegreeKey& key, int64_t cookie,
                                  const data::sql::Frag& live) {
  data::sql::Frag f;
  f.Raw("CASE WHEN (SELECT schema_version FROM pragma_schema_version) = ")
      .Arg(cookie)
      .Raw(" THEN (SELECT COALESCE(SUM(out_n), 0) * " + std::to_string(kPackShift) + " + COALESCE(SUM(in_n), 0) " +
           "FROM graph_node_degrees WHERE node = " + node_id + " AND graph_edge_org = ")
      .Arg(data::ToArg(data::Value(key.tenant), data::Kind::Uuid))
      .Raw(" AND archived = ")
      .Arg(data::ToArg(data::Value(false), data::Kind::Bool));
  if (!key.include_drafts) f.Raw(" AND draft = ").Arg(data::ToArg(data::Value(false), data::Kind::Bool));
  if (!key.tlps.empty()) {
    // The levels are tested on the rows of the node's key rather than sought
    // (the unary plus): one seek reads them all, where an OR of the key's last
    // column would be a seek for each level.
    f.Raw(" AND (");
    for (size_t i = 0; i < key.tlps.size(); ++i) f.Raw(i ? " OR +tlp = " : "+tlp = ").Arg(key.tlps[i]);
    f.Raw(")");
  }
  f.Raw(") ELSE (").Append(live).Raw(") END");
  return f;
}

data::sql::Frag PackDegrees(const data::sql::Frag& out, const data::sql::Frag& in) {
  data::sql::Frag f;
  f.Raw("(").Append(out).Raw(") * " + std::to_string(kPackShift) + " + (").Append(in).Raw(")");
  return f;
}

PackedDegrees UnpackDegrees(int64_t packed) {
  if (packed < 0) return {};
  return {packed / kPackShift, packed % kPackShift};
}

}  // namespace nq::graph
