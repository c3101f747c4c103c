#include "graph/node_degrees.h"

#include "data/driver/driver.h"
#include "data/migrate/kept_state.h"
#include "data/value.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace nq::graph {

namespace {

namespace drv = data::driver;

// Counts stay far below 2^31 (edges at one node), so both fit one integer.
constexpr int64_t kPackShift = int64_t{1} << 32;

}  // namespace

const std::array<const char*, 3>& NodeDegreeTriggers() { return data::migrate::kNodeDegreeTriggers; }

namespace {

// The degrees of the edges whose ids the JSON array ? lists, added to the
// kept counts in one statement, as graph_node_degrees_ai adds each edge's.
// The edges are read once (materialised), for both their ends.
#define NQ_BATCH_ENDS(END, OUT, IN)                                                                   \
  "SELECT " END " AS node, graph_edge_org, archived, draft, tlp, " OUT " AS o, " IN " AS i FROM batch " \
  "WHERE " END " IS NOT NULL"
constexpr const char* kAddBatchDegrees =
    "WITH batch AS MATERIALIZED (SELECT graph_node_outbound_edges, graph_node_inbound_edges, graph_edge_org, "
    "archived, draft, tlp FROM graph_edges WHERE id IN (SELECT value FROM json_each(?)) AND graph_edge_org IS NOT "
    "NULL AND archived IS NOT NULL AND draft IS NOT NULL AND tlp IS NOT NULL) "
    "INSERT INTO graph_node_degrees (node, graph_edge_org, archived, draft, tlp, out_n, in_n) "
    "SELECT node, graph_edge_org, archived, draft, tlp, SUM(o), SUM(i) FROM (" NQ_BATCH_ENDS(
        "graph_node_outbound_edges", "1", "0") " UNION ALL " NQ_BATCH_ENDS("graph_node_inbound_edges", "0", "1") ") "
    "WHERE true GROUP BY node, graph_edge_org, archived, draft, tlp "
    "ON CONFLICT (node, graph_edge_org, archived, draft, tlp) DO UPDATE SET out_n = out_n + excluded.out_n, "
    "in_n = in_n + excluded.in_n";
#undef NQ_BATCH_ENDS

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

Error AddBatchDegrees(const Context& ctx, const data::Client& tx, const std::vector<Uuid>& edges) {
  auto& d = *tx.config().driver;
  nlohmann::json ids = nlohmann::json::array();
  for (const Uuid& id : edges) ids.push_back(id.String());
  if (auto r = d.Exec(ctx, kAddBatchDegrees, {ids.dump()}); !r.ok()) return r.error();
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
