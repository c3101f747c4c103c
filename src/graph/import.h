// Imports that write many nodes and edges in one call: a JSON list of nodes
// and edges, rows of a CSV file of nodes, and the objects of a STIX 2.1
// bundle. Items are written in bounded batches through the batch writes of the
// node and edge stores (graph/batch.h), each batch in one transaction; a
// failing item adds a text to the result's errors and never stops or undoes
// the others.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "data/client.h"
#include "graph/batch.h"
#include "graph/followups.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nq::graph {

struct BulkNodeInput {
  std::string type_name;
  std::string tlp;
  nlohmann::json properties;
  std::optional<Time> first_observed;
  std::optional<Time> last_observed;
  std::string semantic_label;
};

struct BulkEdgeInput {
  std::string type_name;
  std::string from_node_id;
  std::string to_node_id;
  std::string confidence;
  std::string source_type;
  nlohmann::json properties;
};

// The outcome of an import. nodes_created is node_ids' length and
// edges_created edge_ids'. JSON: nodes_created, edges_created, node_ids,
// edge_ids (null when `edges_unset`), errors (left out when empty).
struct BulkResult {
  std::vector<Uuid> node_ids;
  std::vector<Uuid> edge_ids;
  std::vector<std::string> errors;
  bool edges_unset = false;

  int64_t nodes_created() const { return static_cast<int64_t>(node_ids.size()); }
  int64_t edges_created() const { return static_cast<int64_t>(edge_ids.size()); }
  // The JSON text, written straight from the lists (an import's answer may
  // list a million ids). With `errors_null`, "errors" is written as null when
  // there are none; `extra` members ("\"key\":value", comma-separated) end it.
  std::string JsonText(bool errors_null = false, std::string_view extra = {}) const;
  // The same text handed to `write` in pieces of about 64 KiB; the first
  // error of `write` stops it.
  Error WriteJson(const std::function<Error(std::string_view)>& write, bool errors_null = false,
                  std::string_view extra = {}) const;
};

class ImportJob;

// Where an import's writes go and who makes them.
struct ImportTarget {
  Uuid actor;  // nil: no creator
  Uuid tenant;
  FollowupQueue* followups = nullptr;
  // The job of a file import (graph/import_job.h): its rows get the job's
  // ids, its batches advance the job, and the rows a resumed job has stored
  // are answered as written. None: fresh random ids.
  ImportJob* job = nullptr;
};

// Validated writes: the nodes in order, then the edges in order. Edges name
// nodes by id only. The node batches share one transaction while no other
// writer waits (HeldWrite); their answers are handed out once committed. When
// `ctx` is cancelled the import stops: the nodes it has not committed are
// rolled back and the result is incomplete (the caller answers ctx's error).
BulkResult BulkImport(const Context& ctx, const data::Client& db, const std::vector<BulkNodeInput>& nodes,
                      const std::vector<BulkEdgeInput>& edges, const ImportTarget& to);

// One data row of a CSV file of nodes, numbered as a line of records (the
// header is row 1).
struct CsvNodeRow {
  int row = 0;
  BulkNodeInput node;
};

// The CSV rows written although their node type is neither a base type nor
// one the tenant's active schema version declares: how many, and the first
// ImportJob::kKeptErrors warnings ("row[N]: node type \"x\" is not declared
// by the active schema") in row order. When the schema could not be read the
// types are not checked and the one warning says why.
struct UndeclaredTypeRows {
  int64_t rows = 0;
  std::vector<std::string> warnings;
};

// Unvalidated node writes of CSV rows (only the TLP is checked): a row of a
// type the tenant's schema does not declare is written as any other, and
// noted in `undeclared` when given. The result's edge ids are unset.
BulkResult BulkImportCSVNodes(const Context& ctx, const data::Client& db, const std::vector<CsvNodeRow>& rows,
                              const ImportTarget& to, UndeclaredTypeRows* undeclared = nullptr);

// Writes CSV rows as a caller reads them: each row adds its node or its
// "row[N]: ..." error to `out`, in row order, and a row of an undeclared type
// its warning to undeclared(). Rows are gathered in windows of
// kIdOrderWindow and each window written in the order of its ids
// (CreateNodesRawInIdOrder), its batches sharing one transaction while no
// other writer waits (HeldWrite); a window's answers go to `out` once all its
// rows are committed, and a failed commit turns the created nodes it held
// into errors. Call Flush after the last row; without it the rows of the
// last window are not written.
class CsvNodeWriter {
 public:
  CsvNodeWriter(const Context& ctx, const data::Client& db, const ImportTarget& to, BulkResult& out,
                std::chrono::steady_clock::duration max_hold = HeldWrite::kMaxHold);
  void Add(CsvNodeRow&& row);
  void Flush();
  const UndeclaredTypeRows& undeclared() const { return undeclared_; }

 private:
  // Writes the pending rows and hands their answers to `out_`.
  void Write();
  // Notes the row when its type is neither a base type nor declared.
  void NoteType(const CsvNodeRow& row);

  ImportTarget to_;
  BulkResult& out_;
  std::vector<PackedNode> pending_;
  std::vector<int> pending_rows_;  // the CSV row of each pending node
  std::set<std::string, std::less<>> declared_;  // the node types of the tenant's active schema version
  bool types_unread_ = false;  // those could not be read: no type is checked
  UndeclaredTypeRows undeclared_;
  BatchPacer pacer_;
  HeldWrite held_;
};

// Counts the data rows of a CSV file of nodes fed to it piece by piece, as
// the reader reads them: records outside quoted fields, empty lines skipped,
// the header not counted.
class CsvRowCounter {
 public:
  void Feed(std::string_view piece);
  int64_t Rows() const;

 private:
  int64_t records_ = 0;
  bool quoted_ = false;
  bool quote_seen_ = false;  // a quote inside a quoted field: closing, or the first of a doubled pair
  bool field_start_ = true;
  bool content_ = false;
};

// Reads a CSV file of nodes row by row, handing each good row to `emit` and
// collecting the errors of bad ones in `errors`. The header names the type
// column ("type_name" or "type") and the TLP column ("tlp"); every other
// non-empty cell becomes a text property. A byte-order mark at the start is
// skipped. Fails without rows when the header cannot be read or has no type
// column. `read_upto`, when given, hears after each record where in `file`
// reading has got to: nothing before it is looked at again.
Error ParseCSVNodes(std::string_view file, std::vector<std::string>& errors,
                    const std::function<void(CsvNodeRow&&)>& emit,
                    const std::function<void(const char*)>& read_upto = {});

struct STIXNodeInput {
  std::string stix_id;
  std::string type_name;
  std::string tlp;
  nlohmann::json properties;
};

struct STIXRelInput {
  std::string stix_id;
  std::string type_name;
  std::string source_ref;
  std::string target_ref;
  std::string tlp = "white";
};

struct STIXMapping {
  std::vector<STIXNodeInput> nodes;
  std::vector<STIXRelInput> rels;
  // The tenant's active schema version declares at least one node type.
  bool schema_adopted = false;
  // The lowest TLP a mapped object is stored at: each object gets the
  // strictest of this and the TLP levels of its markings.
  std::string import_tlp = "white";
  // The TLP levels of the bundle's own marking definitions, by id (the
  // standard TLP definitions are known by their ids without them).
  std::map<std::string, std::string> marking_tlp;
};

// Maps the objects of a bundle to nodes and relationships; markings,
// sightings, language content and nested bundles are skipped. A node or
// relationship is stored at the strictest TLP of its markings
// (`object_marking_refs` and granular markings, naming the standard TLP
// definitions or TLP marking definitions of the bundle) and white.
STIXMapping MapSTIXObjects(const Context& ctx, const data::Client& db, const std::vector<nlohmann::json>& objects,
                           const Uuid& tenant);
// Maps one object of a bundle, adding it to the nodes or the relationships of
// `out` (or to neither). The marking definitions it names must already be in
// `out.marking_tlp` (see AddSTIXMarking).
void MapSTIXObject(const nlohmann::json& obj, STIXMapping& out);
// Adds the TLP level of a marking-definition object to `out.marking_tlp`;
// true when `obj` is a marking definition of a TLP level.
bool AddSTIXMarking(const nlohmann::json& obj, STIXMapping& out);
// Whether the tenant's active schema version declares at least one node type.
bool STIXSchemaAdopted(const Context& ctx, const data::Client& db, const Uuid& tenant);

struct STIXImportResult {
  BulkResult result;
  std::map<std::string, Uuid> node_of_stix_id;
};

// Unvalidated writes of the mapped nodes, then of the relationships whose two
// ends are nodes of the same import. `source_system` defaults to "bulk_import".
STIXImportResult BulkImportSTIX(const Context& ctx, const data::Client& db, const std::vector<STIXNodeInput>& nodes,
                                const std::vector<STIXRelInput>& rels, const ImportTarget& to,
                                const std::string& source_system = "bulk_import");

// BulkImportSTIX for nodes that arrive one at a time: nodes are written a
// window at a time as they come, as CsvNodeWriter writes its rows;
// relationships are kept and written after the last node by Finish.
class STIXWriter {
 public:
  STIXWriter(const Context& ctx, const data::Client& db, const ImportTarget& to,
             const std::string& source_system = "bulk_import");
  void AddNode(STIXNodeInput&& n);
  void AddRel(STIXRelInput&& r) { rels_.push_back(std::move(r)); }
  STIXImportResult Finish();

 private:
  // Writes the pending nodes and hands their answers to `out_`.
  void FlushNodes();
  // Writes one batch of relationships (those a resumed job has stored are
  // answered with their ids); `advance` runs in the batch's transaction.
  std::vector<Result<Uuid>> WriteEdgeBatch(const std::vector<RawEdge>& batch, const BeforeCommitHook& advance);
  const Context& ctx_;
  const data::Client& db_;
  ImportTarget to_;
  std::string source_system_;
  std::vector<PackedNode> pending_;
  std::vector<std::string> pending_stix_ids_;
  size_t next_node_ = 0;  // index among the mapped nodes of the first pending one
  BatchPacer pacer_;
  HeldWrite held_;
  std::vector<STIXRelInput> rels_;
  STIXImportResult out_;
};

}  // namespace nq::graph
