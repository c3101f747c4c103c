// The databases of one benchmark backend, each made once per process: for the
// data layer and for the hand-written statements alike, a read database
// seeded with kBulkRows nodes over four tenants and a write database holding
// only the tenants. Both sides hold the same schema (the data layer's
// migration) and the same tenants, so every difference is the code's.
#pragma once

#include "data/client.h"
#include "raw_store.h"

#include <memory>
#include <string>
#include <vector>

namespace nq::bench {

struct BackendDbs {
  std::string name;
  data::Client data_read, data_write;
  std::unique_ptr<RawStore> raw_read, raw_write;
  std::vector<Uuid> orgs;
  std::vector<Uuid> data_ids, raw_ids;  // the nodes of the read databases, shuffled
  // Undoes what the set-up made outside the process (schemas, files).
  std::function<void()> cleanup;
};

// "sqlite_mem", "sqlite_wal", and "postgres" when NQ_TEST_PG_DSN names a
// server. The databases are made on first use.
std::vector<std::string> BackendNames();
BackendDbs& Backend(const std::string& name);
// Closes every backend made and removes what it left behind.
void CloseBackends();

// The data layer's side of each measured operation.
void DataCreate(const data::Client& c, const NodeInput& in);
// One CreateBulk of all rows when `chunk` covers them, else one transaction
// with a CreateBulk per `chunk` rows.
void DataCreateBulk(const data::Client& c, const std::vector<NodeInput>& in, size_t chunk);
void DataGet(const data::Client& c, Uuid id);
size_t DataLatest(const data::Client& c, const std::string& type_name, Uuid org, int limit);
void DataClearNodes(const data::Client& c);

}  // namespace nq::bench
