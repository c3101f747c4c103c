#include "graph/node_degrees.h"

#include "data/driver/driver.h"
#include "data/value.h"

namespace nq::graph {

namespace {

namespace drv = data::driver;

// The key columns have the types of the graph_edges columns they come from,
// so a value is stored as there and compares with a bound value or another
// table's column as those columns do. A row holds the counts of one node for
// one key: edges with a NULL in the key never match a count's conditions and
// are not kept.
constexpr const char* kCreateDegrees =
    "CREATE TABLE IF NOT EXISTS graph_node_degrees (node uuid NOT NULL, graph_edge_org uuid NOT NULL, "
    "archived bool NOT NULL, draft bool NOT NULL, tlp text NOT NULL, out_n INTEGER NOT NULL DEFAULT 0, "
    "in_n INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (node, graph_edge_org, archived, draft, tlp)) WITHOUT ROWID";

constexpr const char* kDegreesExist = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'graph_node_degrees'";

#define NQ_EDGE_KEY_SET(R) \
  R ".graph_edge_org IS NOT NULL AND " R ".archived IS NOT NULL AND " R ".draft IS NOT NULL AND " R ".tlp IS NOT NULL"
#define NQ_EDGE_KEY_MATCH(R) \
  "graph_edge_org = " R ".graph_edge_org AND archived = " R ".archived AND draft = " R ".draft AND tlp = " R ".tlp"

// One count up for each end of the NEW row, one down for each end of the OLD
// one (a row whose counts reach nothing goes).
#define NQ_ADD_END(END, COUNT)                                                                                \
  "INSERT INTO graph_node_degrees (node, graph_edge_org, archived, draft, tlp, " COUNT ") "                  \
  "SELECT NEW." END ", NEW.graph_edge_org, NEW.archived, NEW.draft, NEW.tlp, 1 WHERE NEW." END                \
  " IS NOT NULL AND " NQ_EDGE_KEY_SET("NEW") " ON CONFLICT (node, graph_edge_org, archived, draft, tlp) DO " \
  "UPDATE SET " COUNT " = " COUNT " + 1;"
#define NQ_TAKE_END(END, COUNT)                                                                          \
  "UPDATE graph_node_degrees SET " COUNT " = " COUNT " - 1 WHERE node = OLD." END " AND " NQ_EDGE_KEY_MATCH( \
      "OLD") ";"

constexpr const char* kAddNewEnds = NQ_ADD_END("graph_node_outbound_edges", "out_n")
    NQ_ADD_END("graph_node_inbound_edges", "in_n");
constexpr const char* kTakeOldEnds = NQ_TAKE_END("graph_node_outbound_edges", "out_n")
    NQ_TAKE_END("graph_node_inbound_edges", "in_n")
    "DELETE FROM graph_node_degrees WHERE node IN (OLD.graph_node_outbound_edges, OLD.graph_node_inbound_edges) "
    "AND " NQ_EDGE_KEY_MATCH("OLD") " AND out_n = 0 AND in_n = 0;";

constexpr const char* kEdgeKeyColumns =
    "graph_node_outbound_edges, graph_node_inbound_edges, graph_edge_org, archived, draft, tlp";
constexpr const char* kEdgeKeyChanged =
    "OLD.graph_node_outbound_edges IS NOT NEW.graph_node_outbound_edges OR OLD.graph_node_inbound_edges IS NOT "
    "NEW.graph_node_inbound_edges OR OLD.graph_edge_org IS NOT NEW.graph_edge_org OR OLD.archived IS NOT "
    "NEW.archived OR OLD.draft IS NOT NEW.draft OR OLD.tlp IS NOT NEW.tlp";

constexpr std::array<const char*, 3> kDegreeTriggerNames = {"graph_node_degrees_ai", "graph_node_degrees_ad",
                                                      "graph_node_degrees_au"};

std::string TriggerDdl(size_t i) {
  switch (i) {
    case 0: return std::string("CREATE TRIGGER graph_node_degrees_ai AFTER INSERT ON graph_edges BEGIN ") + kAddNewEnds + " END";
    case 1:
      return std::string("CREATE TRIGGER graph_node_degrees_ad AFTER DELETE ON graph_edges BEGIN ") + kTakeOldEnds + " END";
    default:
      return std::string("CREATE TRIGGER graph_node_degrees_au AFTER UPDATE OF ") + kEdgeKeyColumns +
             " ON graph_edges WHEN " + kEdgeKeyChanged + " BEGIN " + kTakeOldEnds + " " + kAddNewEnds + " END";
  }
}

#define NQ_END_ROWS(END, OUT, IN)                                                                            \
  "SELECT " END " AS node, graph_edge_org, archived, draft, tlp, " OUT " AS o, " IN " AS i FROM graph_edges " \
  "WHERE " END " IS NOT NULL AND " NQ_EDGE_KEY_SET("graph_edges")

constexpr const char* kRebuildDegrees =
    "INSERT INTO graph_node_degrees (node, graph_edge_org, archived, draft, tlp, out_n, in_n) "
    "SELECT node, graph_edge_org, archived, draft, tlp, SUM(o), SUM(i) FROM (" NQ_END_ROWS(
        "graph_node_outbound_edges", "1", "0") " UNION ALL " NQ_END_ROWS("graph_node_inbound_edges", "0",
                                                                         "1") ") "
    "GROUP BY node, graph_edge_org, archived, draft, tlp";

#undef NQ_END_ROWS
#undef NQ_ADD_END
#undef NQ_TAKE_END
#undef NQ_EDGE_KEY_SET
#undef NQ_EDGE_KEY_MATCH

// Counts stay far below 2^31 (edges at one node), so both fit one integer.
constexpr int64_t kPackShift = int64_t{1} << 32;

}  // namespace

const std::array<const char*, 3>& NodeDegreeTriggers() { return kDegreeTriggerNames; }

Error EnsureNodeDegrees(const Context& ctx, const data::Client& db) {
  if (!db.valid() || db.dialect() != drv::Dialect::SQLite) return Error();
  Error e = data::WithTx(db, ctx, [&](data::Tx& tx) -> Error {
    auto& d = *tx.config().driver;
    auto exists = d.Query(ctx, kDegreesExist, {});
    if (!exists.ok()) return exists.error();
    bool rebuild = exists->rows.empty();
    if (auto r = d.Exec(ctx, kCreateDegrees, {}); !r.ok()) return r.error();
    for (size_t i = 0; i < kDegreeTriggerNames.size(); ++i) {
      auto found = d.Query(ctx, "SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?", {kDegreeTriggerNames[i]});
      if (!found.ok()) return found.error();
      if (!found->rows.empty()) continue;
      if (auto r = d.Exec(ctx, TriggerDdl(i), {}); !r.ok()) return r.error();
      rebuild = true;
    }
    // With every trigger in place since the counts were built, each write of
    // an edge has kept them: a rebuild (a scan of all edges) is needed only
    // when one was missing.
    if (!rebuild) return Error();
    if (auto r = d.Exec(ctx, "DELETE FROM graph_node_degrees", {}); !r.ok()) return r.error();
    if (auto r = d.Exec(ctx, kRebuildDegrees, {}); !r.ok()) return r.error();
    return Error();
  });
  return e ? Wrap(e, "keeping graph node degrees: ") : Error();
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
