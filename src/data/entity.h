// The runtime of the data layer: entity descriptors (made by the generator
// from the declarations), the configuration every client, builder and record
// carries, mutation records, hooks, interceptors and the query context.
// Everything here is generic; the generated per-entity code is a typed facade.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "data/errors.h"
#include "data/sql/builder.h"
#include "data/value.h"

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace re2 {
class RE2;
}

namespace nq::data {

class Client;
class EntityBase;
class Mutation;
class QueryBase;
class Tx;
struct EntityDesc;
struct Config;

using EntityPtr = std::shared_ptr<EntityBase>;

// ---- descriptors --------------------------------------------------------

enum class DefaultGen : uint8_t { None, Now, NewUuid };
enum class ValidatorKind : uint8_t { None, Pattern, NotEmpty, NonNegative };
enum class Rel : uint8_t { O2O, O2M, M2O, M2M };
enum class OnDelete : uint8_t { SetNull, NoAction, Cascade };

struct FieldDesc {
  std::string name;
  std::string camel;
  Kind kind = Kind::String;
  JsonShape shape = JsonShape::None;
  bool optional = false, nillable = false, immutable = false, unique = false;
  bool sensitive = false, sealed = false;
  int64_t size = 0;
  bool has_static_default = false;
  Value static_default;
  DefaultGen gen = DefaultGen::None;
  bool update_default_now = false;
  std::vector<std::string> enum_values;
  ValidatorKind validator = ValidatorKind::None;
  std::string pattern;
  std::shared_ptr<re2::RE2> re;  // compiled once at start
  int edge = -1;                  // index of the edge bound to this field
};

struct EdgeDesc {
  std::string name;
  std::string camel;
  int target = -1;  // entity index
  Rel rel = Rel::M2O;
  bool inverse = false;
  bool unique = false;  // to-one from this side
  bool required = false;
  std::string table;   // table holding the column, or the join table
  std::string column;  // fk column (to-one and o2m); empty for m2m
  // m2m: the join column that refers to this entity and the one that refers to the target.
  std::string join_self_col, join_target_col;
  bool column_in_self = false;  // the fk column sits in this entity's table
  int field = -1;               // the field the edge is bound to
  int fk_index = -1;            // index into the entity's fk_columns when column_in_self and unbound
};

struct ColumnDesc {
  std::string name;
  Kind kind = Kind::String;
  JsonShape shape = JsonShape::None;
  bool nullable = false, unique = false;
  int64_t size = 0;
  std::vector<std::string> enum_values;
  bool has_default = false;
  Value default_value;
};

struct ForeignKeyDesc {
  std::string symbol;
  std::string column;
  std::string ref_table;
  std::string ref_column = "id";
  OnDelete on_delete = OnDelete::SetNull;
};

struct IndexDesc {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;
};

struct TableDesc {
  std::string name;
  std::vector<ColumnDesc> columns;
  std::vector<std::string> primary_key;
  std::vector<ForeignKeyDesc> foreign_keys;
  std::vector<IndexDesc> indexes;
  int entity = -1;  // -1 for join tables
};

// A mutation hook: plain functions around the write, no chain of wrappers.
// `before` runs ahead of the write and may change the mutation or refuse it
// with an error. `after` runs once the write is done or has failed, with its
// error, and returns the error to hand on: the same to pass it, another to
// replace it, or one of its own after a success (which then fails the call;
// the row stays written). An error cannot be turned into a success. Hooks run
// in list order before the write and in reverse order after it, and only the
// `after` of a hook whose `before` went through (or that has none) runs.
using BeforeFunc = std::function<Error(const Context&, Mutation&)>;
using AfterFunc = std::function<Error(const Context&, Mutation&, Error)>;
struct Hook {
  BeforeFunc before;
  AfterFunc after;
  explicit operator bool() const { return before || after; }
};

struct EntityDesc {
  int index = -1;  // position in Entities() (ascending name order)
  std::string name, package, label, table;
  std::vector<FieldDesc> fields;  // fields[0] is id
  std::vector<std::string> fk_columns;
  std::vector<int> fk_edges;  // owning edge index per fk column, -1 when owned by another entity
  std::vector<EdgeDesc> edges;
  std::vector<Hook> schema_hooks;
  std::vector<std::string> columns;  // field columns in order
  std::function<EntityPtr()> make;   // a new empty typed record
  std::function<std::unique_ptr<Mutation>()> make_mutation;
  // A new typed query of the entity, so that interceptors can tell its type.
  std::function<std::shared_ptr<QueryBase>(const Config&)> make_query;
  // The typed form of an enum field's text and back (entities with enums).
  std::any (*enum_to_any)(int field, const std::string& v) = nullptr;
  std::optional<std::string> (*enum_from_any)(int field, const std::any& v) = nullptr;

  bool ValidColumn(std::string_view c) const;
  int FieldIndex(std::string_view name) const;
  int EdgeIndex(std::string_view name) const;
  int FkIndex(std::string_view col) const;
  bool HasEdges() const { return !edges.empty(); }
};

// Every entity, in ascending byte order of names (the order of the client's
// entity clients and of every walk over the entities).
const std::vector<const EntityDesc*>& Entities();
const EntityDesc& EntityAt(int index);
const EntityDesc* EntityByName(std::string_view name);
const EntityDesc* EntityByTable(std::string_view table);
// The table registry, in registry order.
const std::vector<TableDesc>& Tables();

// The registry as the generator writes it: constant data only, turned into
// TableDesc values once by BuildTables (one routine instead of code per
// column). Lists of names (enum values, primary keys, index columns) are runs
// of `names`.
enum class LiteralKind : uint8_t { None, Bool, Int, Double, String, Uuid, Json };
struct ColumnSpec {
  const char* name;
  Kind kind;
  JsonShape shape;
  bool nullable, unique;
  int64_t size;
  uint32_t enum_first, enum_count;
  LiteralKind default_kind;  // None: no column default
  int64_t default_int;       // Bool and Int
  double default_double;
  const char* default_text;  // String, Uuid and Json
};
struct ForeignKeySpec {
  const char* symbol;
  const char* column;
  const char* ref_table;
  OnDelete on_delete;
};
struct IndexSpec {
  const char* name;
  bool unique;
  uint32_t column_first, column_count;
};
struct TableSpec {
  const char* name;
  int entity;
  uint32_t column_first, column_count, pk_first, pk_count, fk_first, fk_count, index_first, index_count;
};
struct RegistrySpec {
  const TableSpec* tables;
  size_t table_count;
  const ColumnSpec* columns;
  const ForeignKeySpec* foreign_keys;
  const IndexSpec* indexes;
  const char* const* names;
};
std::vector<TableDesc> BuildTables(const RegistrySpec& reg);
// "unknown table %q" / "unknown column %q for table %q", or none.
Error CheckColumn(std::string_view table, std::string_view column);

// ---- configuration -------------------------------------------------------

using LogFunc = std::function<void(const std::string&)>;
class InterceptorBase;
using Interceptor = std::shared_ptr<InterceptorBase>;

struct HookRegistry {
  std::vector<std::vector<Hook>> per_entity;
  std::vector<std::vector<Interceptor>> inters;
  // Per entity, the registered hooks followed by the entity's schema hooks:
  // the list builders take, shared by every builder made until hooks are
  // added again (Rebuild).
  std::vector<std::shared_ptr<const std::vector<Hook>>> chains;
  void Rebuild(const EntityDesc& d);
};

struct Config {
  std::shared_ptr<driver::Driver> driver;
  bool debug = false;
  LogFunc log;
  std::shared_ptr<HookRegistry> reg;  // shared by every copy

  driver::Dialect dialect() const { return driver->dialect(); }
  // The entity's hook list as a builder takes it: the registered hooks, then
  // the entity's own schema hooks (which so run innermost).
  std::vector<Hook> HooksOf(const EntityDesc& d) const;
  // The same list, shared rather than copied.
  std::shared_ptr<const std::vector<Hook>> HookChain(const EntityDesc& d) const;
  std::vector<Interceptor> IntersOf(const EntityDesc& d) const { return reg->inters[d.index]; }
};

// ---- operations ----------------------------------------------------------

enum Op : uint32_t {
  OpCreate = 1,
  OpUpdate = 2,
  OpUpdateOne = 4,
  OpDelete = 8,
  OpDeleteOne = 16,
};
std::string OpString(uint32_t op);
inline bool OpIs(uint32_t op, uint32_t set) { return (op & set) != 0; }

// A hook that only acts before the write, and one that only acts after it.
Hook BeforeHook(BeforeFunc f);
Hook AfterHook(AfterFunc f);

// ---- records -------------------------------------------------------------

// The hidden part of every entity record. Typed records derive from it and
// the generated code fills the typed members through the virtuals.
class EntityBase {
 public:
  virtual ~EntityBase() = default;
  virtual const EntityDesc& Desc() const = 0;

  // Field access by index, in declaration order (0 is id).
  // Without a copy of texts, JSON and bytes, where the record holds them.
  virtual ValueRef GetFieldRef(int i) const = 0;
  Value GetField(int i) const { return ToValue(GetFieldRef(i)); }
  virtual void SetField(int i, Value v) = 0;
  // Whether a nillable field holds a value.
  virtual bool FieldPresent(int i) const { return true; }
  // The storage of field i, for readers that fill a record in place: of a
  // string or text field, a UUID field and a time field; null for a field of
  // another kind. A nillable field is made present.
  virtual std::string* MutableText(int i) { return nullptr; }
  virtual Uuid* MutableUuid(int i) { return nullptr; }
  virtual Time* MutableTime(int i) { return nullptr; }

  // Loaded edges (entities without edges keep these).
  virtual void ResetEdge(int e) {}                      // marks loaded, clears value
  virtual void AddEdgeValue(int e, EntityPtr v) {}      // to-many append / to-one set
  virtual nlohmann::ordered_json EdgesJson() const { return nlohmann::ordered_json::object(); }
  // The bounds of edges and of key columns per entity (the generated
  // descriptors check them): both are kept in the record itself.
  static constexpr int kMaxEdges = 64;
  static constexpr int kMaxFks = 8;

  bool EdgeLoaded(int e) const { return e >= 0 && e < kMaxEdges && ((loaded_ >> e) & 1) != 0; }
  void SetEdgeLoaded(int e) {
    if (e >= 0 && e < kMaxEdges) loaded_ |= uint64_t{1} << e;
  }

  // Hidden foreign keys of edges whose column sits in this table.
  std::optional<Uuid> Fk(int fk_index) const {
    return fk_index >= 0 && fk_index < kMaxFks ? fks_[fk_index] : std::nullopt;
  }
  void SetFk(int fk_index, std::optional<Uuid> v) {
    if (fk_index >= 0 && fk_index < kMaxFks) fks_[fk_index] = v;
  }
  // The to-one key of edge `e` when its column sits in this table.
  std::optional<Uuid> EdgeKey(int e) const;

  Uuid IdValue() const { return std::get<Uuid>(GetField(0)); }

  // Extra selected values: "%s value was not selected" when absent.
  Result<Value> SelectedValue(const std::string& name) const;
  void SetSelectedValue(const std::string& name, driver::Cell c) { selected_[name] = std::move(c); }

  // The JSON form: non-sensitive fields in order, empty ones left out, then
  // "edges" for entities that declare edges.
  nlohmann::ordered_json ToJson() const;
  // The text DumpJsonAsIs(ToJson()) gives, appended to `out` without building
  // the document (loaded edges still go through EdgesJson).
  void AppendJson(std::string& out) const;
  // Its opening brace and fields only, for writers that add members after
  // them; whether any member was written.
  bool AppendJsonFields(std::string& out) const;
  // "Name(f1=v1, f2=v2, ...)"
  std::string ToString() const;
  std::string String() const { return ToString(); }
  nlohmann::ordered_json ToJSON() const { return ToJson(); }
  // Rebinds the record to the plain driver after its transaction; throws
  // std::logic_error for a record read outside one.
  void Unwrap();

  const Config& config() const { return config_ ? *config_ : NoConfig(); }
  void set_config(Config c) { config_ = std::make_shared<const Config>(std::move(c)); }
  // The records of one read share one copy: copying a Config per record
  // touches the reference counts of the process-wide driver and hook registry
  // from every thread at once.
  void set_config(std::shared_ptr<const Config> c) { config_ = std::move(c); }

 protected:
  static const Config& NoConfig();
  std::shared_ptr<const Config> config_;
  std::array<std::optional<Uuid>, kMaxFks> fks_{};
  uint64_t loaded_ = 0;  // a bit per edge
  std::map<std::string, driver::Cell> selected_;
};

// ---- mutations -----------------------------------------------------------

// The changes a builder is about to write for one entity.
class Mutation {
 public:
  Mutation(const EntityDesc& d, Config c, uint32_t op);
  virtual ~Mutation() = default;
  Mutation(const Mutation&) = default;
  Mutation& operator=(const Mutation&) = default;

  const EntityDesc& Desc() const { return *desc_; }
  uint32_t Op() const { return op_; }
  void SetOp(uint32_t op) { op_ = op; }
  std::string Type() const { return desc_->name; }
  const Config& config() const { return config_; }

  // Id of an update-one or delete-one, or of a saved create.
  std::optional<Uuid> ID() const { return id_; }
  void SetID(Uuid id) { id_ = id; }

  // Generic field access by name. Values are of the field's exact type, the
  // type of its typed getter (std::string, the entity's enum type, int64_t,
  // uint32_t, double, bool, Time, Json, Bytes, Uuid); SetField and AddField
  // refuse any other type. Field gives the zero value and false for a known
  // field that is not set, and no value and false for an unknown name.
  std::vector<std::string> Fields() const;
  std::pair<std::any, bool> Field(std::string_view name) const;
  Error SetField(std::string_view name, const std::any& v);
  Error ResetField(std::string_view name);
  Error ClearField(std::string_view name);
  bool FieldCleared(std::string_view name) const;
  std::vector<std::string> ClearedFields() const;
  std::vector<std::string> AddedFields() const;
  std::pair<std::any, bool> AddedField(std::string_view name) const;
  Error AddField(std::string_view name, const std::any& v);
  Result<std::any> OldField(const Context& ctx, std::string_view name);

  std::vector<std::string> AddedEdges() const;
  std::vector<std::string> RemovedEdges() const;
  std::vector<std::string> ClearedEdges() const;
  std::vector<Uuid> AddedIDs(std::string_view edge) const;
  std::vector<Uuid> RemovedIDs(std::string_view edge) const;
  bool EdgeCleared(std::string_view edge) const;
  Error ClearEdge(std::string_view edge);
  Error ResetEdge(std::string_view edge);

  // Ids of the rows this write touches.
  Result<std::vector<Uuid>> IDs(const Context& ctx);

  void Where(sql::Predicate p) { predicates_.push_back(std::move(p)); }
  void WhereP(std::vector<sql::Predicate> ps) {
    for (auto& p : ps) predicates_.push_back(std::move(p));
  }
  const std::vector<sql::Predicate>& predicates() const { return predicates_; }

  // A client made from the record's configuration.
  data::Client GetClient() const;
  // The transaction the record runs in: "ent: mutation is not running in a
  // transaction" outside one.
  Result<std::shared_ptr<data::Tx>> Tx() const;

  // ---- by index, for the generated typed accessors and the builders ----
  const std::optional<Value>& FieldSlot(int i) const { return fields_[i]; }
  void SetFieldAt(int i, Value v) {
    fields_[i] = std::move(v);
    if (!adds_.empty()) adds_[i].reset();
    if (!appends_.empty()) appends_[i].reset();
  }
  void ResetFieldAt(int i) {
    fields_[i].reset();
    if (!adds_.empty()) adds_[i].reset();
    if (!appends_.empty()) appends_[i].reset();
    if (!cleared_.empty()) cleared_[i] = false;
  }
  void ClearFieldAt(int i) {
    fields_[i].reset();
    if (cleared_.empty()) cleared_.resize(fields_.size());
    cleared_[i] = true;
  }
  bool ClearedAt(int i) const { return !cleared_.empty() && cleared_[i]; }
  void AddAt(int i, Value delta);
  const std::optional<Value>& AddSlot(int i) const { return adds_.empty() ? NoValue() : adds_[i]; }
  void AppendAt(int i, const Json& items);
  const std::optional<Json>& AppendSlot(int i) const { return appends_.empty() ? NoJson() : appends_[i]; }
  // Old value of field i (update-one only); `op_name` is the accessor's name.
  Result<Value> OldAt(const Context& ctx, int i, const std::string& op_name);

  // Edges by index.
  struct EdgeState {
    std::optional<Uuid> unique_id;
    std::vector<Uuid> added;
    std::vector<Uuid> removed;
    bool cleared = false;
  };
  const EdgeState& EdgeAt(int e) const { return edges_[e]; }
  void SetEdgeID(int e, Uuid id);
  void ClearEdgeAt(int e) {
    edges_[e].cleared = true;
    if (desc_->edges[e].field >= 0) ClearFieldAt(desc_->edges[e].field);
  }
  void AddEdgeIDs(int e, const std::vector<Uuid>& ids);
  void RemoveEdgeIDs(int e, const std::vector<Uuid>& ids);
  void ResetEdgeAt(int e) { edges_[e] = EdgeState{}; }

  bool done() const { return done_; }
  void set_done() { done_ = true; }

  // When the hooks of this write began (an after hook times the write by it).
  std::chrono::steady_clock::time_point Started() const { return started_; }
  void MarkStarted() { started_ = std::chrono::steady_clock::now(); }

  // The old-value loader of an update-one: runs at most once.
  void SetOldLoader(std::function<Result<EntityPtr>(const Context&)> f);
  void SetOldEntity(EntityPtr e);

  // Field i's value in its exact type (the zero value for none), and back.
  std::any ToAny(int i, const Value& v) const;
  std::optional<Value> FromAny(int i, const std::any& v) const;

 protected:
  // The typed form of an enum field's value, by the entity's enum types.
  std::any EnumToAny(int i, const std::string& v) const {
    return desc_->enum_to_any ? desc_->enum_to_any(i, v) : std::any(v);
  }
  std::optional<std::string> EnumFromAny(int i, const std::any& v) const {
    return desc_->enum_from_any ? desc_->enum_from_any(i, v) : std::nullopt;
  }

  static const std::optional<Value>& NoValue();
  static const std::optional<Json>& NoJson();

  const EntityDesc* desc_;
  Config config_;
  uint32_t op_;
  std::optional<Uuid> id_;
  std::vector<std::optional<Value>> fields_;
  // Sized on first use: most records never add, append or clear.
  std::vector<std::optional<Value>> adds_;
  std::vector<std::optional<Json>> appends_;
  std::vector<bool> cleared_;
  std::vector<EdgeState> edges_;
  bool done_ = false;
  std::chrono::steady_clock::time_point started_{};
  struct OldState {
    std::once_flag once;
    std::function<Result<EntityPtr>(const Context&)> loader;
    std::optional<Result<EntityPtr>> result;
  };
  std::shared_ptr<OldState> old_;
  std::vector<sql::Predicate> predicates_;
  friend class MutationAccess;
};

// ---- queries -------------------------------------------------------------

// What operation a query serves, carried in the call context.
struct QueryContext {
  std::string Op;
  std::string Type;
  std::optional<bool> Unique;
  std::optional<int> Limit;
  std::optional<int> Offset;
  std::vector<std::string> Fields;
};
extern const ContextKey<std::shared_ptr<QueryContext>> kQueryContextKey;
// The query context of a call, or null.
std::shared_ptr<QueryContext> QueryContextFrom(const Context& ctx);
// The context under which an operation runs (see the data layer docs).
Context SetContextOp(const Context& ctx, const std::shared_ptr<QueryContext>& qc, const std::string& op);

using Querier = std::function<Result<std::any>(const Context&, QueryBase&)>;

// A query interceptor. One that also overrides Traverse runs while a query is
// prepared, before any statement exists.
class InterceptorBase {
 public:
  virtual ~InterceptorBase() = default;
  virtual Querier Intercept(Querier next) { return next; }
  virtual bool IsTraverser() const { return false; }
  virtual Error Traverse(const Context& ctx, QueryBase& q) { return Error(); }
};

Interceptor InterceptFunc(std::function<Querier(Querier)> f);
Interceptor TraverseFunc(std::function<Error(const Context&, QueryBase&)> f);

using OrderFn = std::function<void(sql::Selector&)>;
// Ordering by columns, checked against the statement's table.
OrderFn Asc(std::vector<std::string> fields);
OrderFn Desc(std::vector<std::string> fields);

using AggregateFn = std::function<std::string(sql::Selector&)>;
AggregateFn Count();
AggregateFn Sum(std::string field);
// A subquery (one value per row, which may refer to the row), its arguments
// with it.
AggregateFn Subquery(sql::Frag sub);
AggregateFn As(AggregateFn fn, std::string name);

// The type name of the entity's query as %T prints it ("*data.GraphNodeQuery").
std::string QueryTypeName(const EntityDesc& d);
// The type name of a query result as %T prints it ("int", "[]*data.User", ...).
std::string ResultTypeName(const std::any& v);

// The generic state of an entity query. The typed queries derive from it.
class QueryBase {
 public:
  QueryBase(const EntityDesc& d, Config c);
  virtual ~QueryBase() = default;
  QueryBase(const QueryBase&);
  QueryBase& operator=(const QueryBase&);

  const EntityDesc& Desc() const { return *desc_; }
  const Config& config() const { return config_; }
  std::shared_ptr<QueryContext> ctx() const { return qc_; }

  void AddPredicate(sql::Predicate p) { predicates_.push_back(std::move(p)); }
  void AddOrder(OrderFn o) { order_.push_back(std::move(o)); }
  void SetLimit(int n) { qc_->Limit = n; }
  void SetOffset(int n) { qc_->Offset = n; }
  void SetUnique(bool u) { qc_->Unique = u; }
  void SetWithFKs(bool on) { with_fks_ = on; }
  // Eager-load edge `e` with the given query of the target entity.
  void SetWith(int e, std::shared_ptr<QueryBase> q);
  std::shared_ptr<QueryBase> WithQuery(int e) const;

  // A query of the edge's target that starts at the rows of this query.
  std::shared_ptr<QueryBase> Traverse(int edge) const;
  // A query of `edge`'s target starting at the one row `id` of this entity.
  static std::shared_ptr<QueryBase> FromRow(const EntityDesc& d, const Config& c, Uuid id, int edge);
  // A new query of entity `d` of its typed class, and a typed copy of a query.
  static std::shared_ptr<QueryBase> New(const EntityDesc& d, const Config& c);
  static std::shared_ptr<QueryBase> Copy(const QueryBase& q);

  // ---- terminal reads (generic; the typed facade casts) ----
  Result<std::vector<EntityPtr>> AllBase(const Context& ctx);
  // The rows All gives, read one at a time into one record that is reused
  // for every row and handed to `each` (nothing of a row outlives its call;
  // `each` runs no statements). Interceptors run as for All and see an empty
  // list as the result. A query that loads edges reads with All first.
  // With `total`, the statement also counts every row the query's
  // predicates match, limit and offset aside (what Count gives), and sets
  // it when a row came; it stays empty when no row came or the rows were
  // read another way (edges loaded, an interceptor that answered itself).
  using EachFunc = std::function<Error(const EntityBase&)>;
  Error EachBase(const Context& ctx, const EachFunc& each, std::optional<int64_t>* total = nullptr);
  // The rows Each gives as the statement hands them on, before any
  // conversion: `each` sees the row and the names of its columns (with
  // `total`, the count is one more column after them). For readers that
  // write rows out without a record; sealed fields arrive sealed. A query
  // that loads edges cannot hand on rows and fails; an interceptor that
  // answers itself leaves `each` uncalled.
  using RowFunc = std::function<Error(const driver::RowView&, const std::vector<std::string>& columns)>;
  Error EachRowBase(const Context& ctx, const RowFunc& each, std::optional<int64_t>* total = nullptr);
  // EachRow over the query's statement as `widen` extends it: it may join
  // tables, add conditions, and add select columns (with their arguments)
  // after the query's own, which follow `columns` in each row. For reads
  // that fetch a neighbour's columns or figures of a row with the row.
  using WidenFunc = std::function<Error(sql::Selector&)>;
  Error EachWidenedRowBase(const Context& ctx, const WidenFunc& widen, const RowFunc& each);
  // The edges this query loads (With) for records of its entity read by
  // another statement, as All loads them for its own rows.
  Error LoadEdgesOf(const Context& ctx, std::vector<EntityPtr>& records);
  Result<EntityPtr> FirstBase(const Context& ctx);
  Result<EntityPtr> OnlyBase(const Context& ctx);
  // Only over the one row `id` (the generated Get). A query with no
  // interceptors or other settings sends a statement text kept per entity.
  Result<EntityPtr> OnlyByID(const Context& ctx, Uuid id);
  Result<std::vector<Uuid>> IDs(const Context& ctx);
  Result<Uuid> FirstID(const Context& ctx);
  Result<Uuid> OnlyID(const Context& ctx);
  Result<int64_t> Count(const Context& ctx);
  Result<bool> Exist(const Context& ctx);

  // Whether a query of another entity was handed in (interceptor chains).
  const std::vector<sql::Predicate>& predicates() const { return predicates_; }

  // Internal, shared with the select builders and eager loading.
  Error Prepare(const Context& ctx);
  sql::Selector ProjectionSelector() const;
  Result<std::vector<EntityPtr>> SqlAll(const Context& ctx);
  Error SqlEach(const Context& ctx, const EachFunc& each, std::optional<int64_t>* total = nullptr);
  Error SqlEachRow(const Context& ctx, const RowFunc& each, std::optional<int64_t>* total = nullptr,
                   const WidenFunc* widen = nullptr);
  Result<int64_t> SqlCount(const Context& ctx);
  // SELECT COUNT(...) of the rows the predicates match (Count's statement).
  sql::Selector CountSelector() const;
  std::vector<std::string> fields() const { return qc_->Fields; }
  void AddFields(const std::vector<std::string>& f) {
    qc_->Fields.insert(qc_->Fields.end(), f.begin(), f.end());
  }
  void ReplaceFields(std::vector<std::string> f) { qc_->Fields = std::move(f); }
  const std::vector<Interceptor>& interceptors() const { return inters_; }
  bool HasStartPath() const { return static_cast<bool>(path_); }

 protected:
  Result<std::vector<EntityPtr>> RunAll(const Context& ctx);
  Error LoadEdge(const Context& ctx, int e, QueryBase& child, std::vector<EntityPtr>& nodes);
  sql::Selector BaseSelector() const;
  // The statement of All; `columns` names what each row holds, in order.
  sql::Selector AllSelector(std::vector<std::string>& picked, const std::vector<std::string>*& columns);

  const EntityDesc* desc_;
  Config config_;
  std::shared_ptr<QueryContext> qc_;
  std::vector<OrderFn> order_;
  std::vector<Interceptor> inters_;
  std::vector<sql::Predicate> predicates_;
  std::vector<std::pair<int, std::shared_ptr<QueryBase>>> withs_;
  bool with_fks_ = false;
  std::optional<sql::Selector> start_;
  std::function<Result<sql::Selector>(const Context&)> path_;
};

// A row of a select or group-by scan, by column name.
using Row = std::map<std::string, driver::Cell>;

// Projection over a query: selected fields or aggregates.
class SelectBuilder {
 public:
  SelectBuilder(std::shared_ptr<QueryBase> q, bool group_by);
  SelectBuilder& Aggregate(std::vector<AggregateFn> fns);

  Result<std::vector<Row>> ScanRows(const Context& ctx);
  Error Scan(const Context& ctx, std::vector<Row>& dest);
  Result<std::vector<std::string>> Strings(const Context& ctx);
  Result<std::string> String(const Context& ctx);
  Result<std::vector<int64_t>> Ints(const Context& ctx);
  Result<int64_t> Int(const Context& ctx);
  Result<std::vector<double>> Float64s(const Context& ctx);
  Result<double> Float64(const Context& ctx);
  Result<std::vector<bool>> Bools(const Context& ctx);
  Result<bool> Bool(const Context& ctx);

 private:
  template <class T>
  Result<std::vector<T>> Typed(const Context& ctx, const char* what);
  template <class T>
  Result<T> Single(const Context& ctx, const char* what);
  Result<driver::ResultSet> Run(const Context& ctx);

  std::shared_ptr<QueryBase> q_;
  bool group_by_;
  std::vector<AggregateFn> fns_;
};

}  // namespace nq::data
