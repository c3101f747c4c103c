// Hand-written access to the graph_nodes table through the database's own C
// library: statements prepared once per connection and reused, arguments
// bound directly, rows decoded into RawNode. This is the yardstick the data
// layer is measured against.
#pragma once

#include "node_rows.h"

#include <memory>
#include <string>
#include <vector>

namespace nq::bench {

class RawStore {
 public:
  virtual ~RawStore() = default;

  // One node in its own statement (no explicit transaction, as the data layer).
  virtual Uuid Create(const NodeInput& in) = 0;
  // All rows in one transaction, `chunk` rows per multi-row INSERT (the
  // statement shape CreateBulk sends).
  virtual void CreateChunked(const std::vector<NodeInput>& in, size_t chunk) = 0;
  // All rows in one transaction, one prepared single-row INSERT each.
  virtual void CreateEach(const std::vector<NodeInput>& in) = 0;
  virtual RawNode Get(Uuid id) = 0;
  // The newest `limit` nodes of one type in one tenant.
  virtual std::vector<RawNode> Latest(const std::string& type_name, Uuid org, int limit) = 0;
  // Whether the tenant holds a node of the type whose "value" property is
  // `value`, written as the migration's expression index is.
  virtual bool HasValue(const std::string& type_name, Uuid org, const std::string& value) = 0;

  // Set-up, not measured.
  virtual void AddTenant(Uuid id, const std::string& name) = 0;
  virtual void ClearNodes() = 0;
  virtual std::vector<Uuid> NodeIds() = 0;
};

// `path`: ":memory:" or a file, which then runs in WAL mode. `ddl`: the
// statements that create the schema, one per line. The connection is set up
// as the data layer's driver sets up its own (foreign keys, busy timeout, WAL).
std::unique_ptr<RawStore> OpenRawSqlite(const std::string& path, const std::string& ddl);

// `conninfo`: a libpq connection string whose search_path names a schema
// that already holds the tables.
std::unique_ptr<RawStore> OpenRawPostgres(const std::string& conninfo);

}  // namespace nq::bench
