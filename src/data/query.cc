/*
 * Turns a query object into SQL, runs it through its interceptors and makes records, rows, ids,
 * counts or aggregates of the result. A terminal read first calls Prepare, which lets traversers
 * change the query and resolves a traversal into start_; the selector builders then start from
 * BaseSelector, and RunChain wraps the interceptors around the querier that talks to the driver.
 * Eager edges load after the parent rows, one further query per edge, and are matched back by id
 * or key. The query's context is shared state that reads themselves change, such as its limit and
 * fields, so Copy is used wherever a query must stay untouched.
 */
#include "data/codec.h"
#include "core/mutex.h"
#include "data/entity.h"
#include "data/predicates.h"

#include <fmt/format.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace nq::data {

namespace {

// Stands in for "no limit" when only an offset is set, because SQLite accepts OFFSET only after a
// LIMIT. An offset of 20 alone gives LIMIT 2147483647 OFFSET 20.
constexpr int64_t kMaxLimit = 2147483647;

// Runs `q` through its interceptors around the innermost querier.
Result<std::any> RunChain(const Context& ctx, QueryBase& q, Querier inner) {
  // Wrapping goes from last to first, so the first interceptor ends up outermost: for [A, B] the
  // call order is A, B, inner. An interceptor may change the result or never call the next
  // querier, which is why callers check the type of what comes back.
  Querier chain = std::move(inner);
  const auto& inters = q.interceptors();
  for (auto it = inters.rbegin(); it != inters.rend(); ++it) chain = (*it)->Intercept(std::move(chain));
  return chain(ctx, q);
}

// The statement of `sel` in the driver's dialect.
Result<sql::Frag> SelectStatement(const Config& c, const sql::Selector& sel) {
  // Errors gathered while predicates ran surface here, before anything reaches the driver.
  if (Error e = sel.Err()) return e;
  sql::Frag f = sel.Build();
  if (c.dialect() != driver::Dialect::SQLite) f.text = sql::Finalize(c.dialect(), f.text);
  return f;
}

Result<driver::ResultSet> RunSelect(const Config& c, const Context& ctx, const sql::Selector& sel) {
  auto f = SelectStatement(c, sel);
  if (!f.ok()) return f.error();
  return c.driver->Query(ctx, f->text, f->args);
}

}  // namespace

std::string QueryTypeName(const EntityDesc& d) { return "*data." + d.name + "Query"; }

std::string ResultTypeName(const std::any& v) {
  const std::type_info& t = v.type();
  // An empty any has type void, so it is answered before the type comparisons.
  if (!v.has_value()) return "<nil>";
  if (t == typeid(int64_t) || t == typeid(int)) return "int";
  if (t == typeid(double)) return "float64";
  if (t == typeid(bool)) return "bool";
  if (t == typeid(std::string)) return "string";
  if (t == typeid(EntityPtr)) {
    const auto& e = std::any_cast<const EntityPtr&>(v);
    return e ? "*data." + e->Desc().name : "*data.Entity";
  }
  if (t == typeid(std::vector<EntityPtr>)) {
    const auto& l = std::any_cast<const std::vector<EntityPtr>&>(v);
    // The element type is read from the first record, so an empty list, or one that starts with
    // null, gets the general name.
    return !l.empty() && l[0] ? "[]*data." + l[0]->Desc().name : "[]*data.Entity";
  }
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence the free below; freeing null after a
  // failed call does nothing.
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : t.name();
  std::free(name);
  return out;
}

// ---- construction -----------------------------------------------------------

QueryBase::QueryBase(const EntityDesc& d, Config c)
    : desc_(&d), config_(std::move(c)), qc_(std::make_shared<QueryContext>()) {
  // Without a registry in the config the query has no interceptors, and Prepare and RunChain pass
  // straight through.
  qc_->Type = d.name;
  if (config_.reg) inters_ = config_.IntersOf(d);
}

QueryBase::QueryBase(const QueryBase& o)
    : desc_(o.desc_),
      config_(o.config_),
      qc_(std::make_shared<QueryContext>(*o.qc_)),
      order_(o.order_),
      inters_(o.inters_),
      predicates_(o.predicates_),
      with_fks_(false),
      start_(o.start_),
      path_(o.path_) {
  // Edge queries are copied in depth, as is the context above, so limits, fields or predicates
  // added to the copy do not reach the source. Copy recurses through nested edges.
  for (const auto& [e, q] : o.withs_) withs_.emplace_back(e, Copy(*q));
}

QueryBase& QueryBase::operator=(const QueryBase& o) {
  if (this == &o) return *this;
  desc_ = o.desc_;
  config_ = o.config_;
  qc_ = std::make_shared<QueryContext>(*o.qc_);
  order_ = o.order_;
  inters_ = o.inters_;
  predicates_ = o.predicates_;
  // Assignment carries the flag over, unlike the copy constructor; Copy clears it again
  // afterwards.
  with_fks_ = o.with_fks_;
  start_ = o.start_;
  path_ = o.path_;
  withs_.clear();
  for (const auto& [e, q] : o.withs_) withs_.emplace_back(e, Copy(*q));
  return *this;
}

void QueryBase::SetWith(int e, std::shared_ptr<QueryBase> q) {
  // At most one query is kept per edge: a second call for the same edge replaces the first.
  // Sorting by edge number makes the load order independent of the order of calls.
  for (auto& w : withs_) {
    if (w.first == e) {
      w.second = std::move(q);
      return;
    }
  }
  withs_.emplace_back(e, std::move(q));
  std::sort(withs_.begin(), withs_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::shared_ptr<QueryBase> QueryBase::WithQuery(int e) const {
  for (const auto& w : withs_)
    if (w.first == e) return w.second;
  return nullptr;
}

std::shared_ptr<QueryBase> QueryBase::New(const EntityDesc& d, const Config& c) {
  // make_query lets an entity supply its own query type; otherwise a plain QueryBase does the
  // work.
  if (d.make_query) return d.make_query(c);
  return std::make_shared<QueryBase>(d, c);
}

std::shared_ptr<QueryBase> QueryBase::Copy(const QueryBase& q) {
  // The object is made through New so that it has the entity's own query type, and then takes over
  // the state that operator= copies.
  auto out = New(q.Desc(), q.config());
  *out = q;
  // The flag belongs to one particular load: LoadEdge sets it on the child when it needs the
  // hidden key columns.
  out->with_fks_ = false;
  return out;
}

std::shared_ptr<QueryBase> QueryBase::Traverse(int edge) const {
  // The new query holds a copy of this one inside path_, so later changes to this query do not
  // affect the traversal. Nothing runs until the new query is prepared. That prepares the copy
  // first, including a path of its own, so a chain of traversals resolves from its origin
  // outwards. The filters and limit of the origin still apply, because its whole selector becomes
  // the subquery in NeighborsOf.
  const EntityDesc& t = EntityAt(desc_->edges[edge].target);
  auto q = New(t, config_);
  auto from = Copy(*this);
  const EntityDesc* d = desc_;
  q->path_ = [from, d, edge](const Context& ctx) -> Result<sql::Selector> {
    if (Error e = from->Prepare(ctx)) return e;
    sql::Selector sel = from->ProjectionSelector();
    if (Error e = sel.Err()) return e;
    return pred::NeighborsOf(*d, edge, sel);
  };
  return q;
}

std::shared_ptr<QueryBase> QueryBase::FromRow(const EntityDesc& d, const Config& c, Uuid id, int edge) {
  // Starts from a single row named by its id, without reading that row: the id goes into the
  // subquery. The descriptor is held by pointer and must outlive the query.
  const EntityDesc& t = EntityAt(d.edges[edge].target);
  auto q = New(t, c);
  const EntityDesc* dp = &d;
  driver::Dialect dialect = c.dialect();
  q->path_ = [dp, dialect, id, edge](const Context&) -> Result<sql::Selector> {
    sql::Selector from(dialect, dp->table);
    from.Where(sql::EQ(from, "id", id.String()));
    return pred::NeighborsOf(*dp, edge, from);
  };
  return q;
}

// ---- preparation and statements --------------------------------------------

Error QueryBase::Prepare(const Context& ctx) {
  // The order matters. Traversers come first because they receive the query and may change it; the
  // field check then also covers fields they added, and the path is resolved last. Each call
  // resolves the path anew and overwrites start_.
  for (const auto& inter : inters_) {
    if (!inter) return NewError("ent: uninitialized interceptor (forgotten import ent/runtime?)");
    if (inter->IsTraverser()) {
      if (Error e = inter->Traverse(ctx, *this)) return e;
    }
  }
  for (const auto& f : qc_->Fields) {
    // Rejects unknown names before they are put into a statement.
    if (!desc_->ValidColumn(f)) {
      return MakeValidation(f, Errorf("ent: invalid field {} for query", Quote(f)));
    }
  }
  if (path_) {
    auto s = path_(ctx);
    if (!s.ok()) return s.error();
    start_ = std::move(*s);
  }
  return Error();
}

sql::Selector QueryBase::BaseSelector() const {
  // For a traversal this is right only after Prepare, which fills start_. Before that the selector
  // would cover the whole table.
  if (start_) return *start_;
  return sql::Selector(config_.dialect(), desc_->table);
}

sql::Selector QueryBase::ProjectionSelector() const {
  // The selector behind traversals, Select, GroupBy and IDs. Unlike AllSelector it adds no id or
  // key columns and applies DISTINCT only when Unique is explicitly set.
  sql::Selector sel = BaseSelector();
  std::vector<std::string> cols;
  const auto& fields = qc_->Fields.empty() ? desc_->columns : qc_->Fields;
  for (const auto& c : fields) cols.push_back(sel.C(c));
  sel.Select(std::move(cols));
  if (qc_->Unique && *qc_->Unique) sel.Distinct();
  for (const auto& p : predicates_) p(sel);
  for (const auto& o : order_) o(sel);
  if (qc_->Offset) {
    sel.Offset(*qc_->Offset);
    // The large limit is only a placeholder; a limit that is set replaces it two lines below.
    sel.Limit(kMaxLimit);
  }
  if (qc_->Limit) sel.Limit(*qc_->Limit);
  return sel;
}

namespace {

// The columns that a plain read of an entity selects (its fields, then its
// own foreign-key columns unless `keys` is false), qualified by the table:
// made once per table.
struct Projection {
  // Bare names in the order of the select list. RowReader assigns cells by this order, so it must
  // match the text in joined.
  std::vector<std::string> columns;
  // The qualified columns as one select expression: "t"."a", "t"."b", ...
  std::vector<std::string> joined;
};
const Projection& FullProjection(const EntityDesc& d, const sql::Selector& sel, bool keys = true) {
  using Key = std::tuple<const EntityDesc*, std::string, bool>;
  // Entries are never erased, and unique_ptr keeps each Projection at one address, so returned
  // references stay valid; ById relies on this by storing a pointer to columns.
  static nq::SharedMutex mu;
  static std::map<Key, std::unique_ptr<Projection>> cache GUARDED_BY(mu);
  Key key{&d, sel.table(), keys};
  {
    nq::ReaderLock l(mu);
    if (auto it = cache.find(key); it != cache.end()) return *it->second;
  }
  auto p = std::make_unique<Projection>();
  p->columns = d.columns;
  if (keys) p->columns.insert(p->columns.end(), d.fk_columns.begin(), d.fk_columns.end());
  std::string joined;
  for (const auto& c : p->columns) {
    if (!joined.empty()) joined += ", ";
    joined += sel.C(c);
  }
  p->joined.push_back(std::move(joined));
  // The entry is built without a lock, so another thread may have stored the same key meanwhile.
  // emplace then keeps the first entry, and both threads return that one.
  nq::WriterLock l(mu);
  return *cache.emplace(std::move(key), std::move(p)).first->second;
}

}  // namespace

sql::Selector QueryBase::AllSelector(std::vector<std::string>& picked, const std::vector<std::string>*& columns) {
  // Key columns that are not fields have to be read when a loaded edge depends on them, since
  // LoadEdge takes the key from the parent record.
  bool read_fks = with_fks_;
  for (const auto& [e, q] : withs_) {
    const EdgeDesc& ed = desc_->edges[e];
    if (ed.column_in_self && ed.field < 0) read_fks = true;
  }
  if (!qc_->Fields.empty()) {
    // A to-one edge loaded through a key field needs that field read.
    for (const auto& [e, q] : withs_) {
      const EdgeDesc& ed = desc_->edges[e];
      if (!ed.column_in_self || ed.field < 0) continue;
      const std::string& key = desc_->fields[ed.field].name;
      // The key field is added to the query's own context, so it remains among the fields after
      // this read.
      if (std::find(qc_->Fields.begin(), qc_->Fields.end(), key) == qc_->Fields.end()) AddFields({key});
    }
  }
  sql::Selector sel = BaseSelector();
  // The names of the selected columns go back through this pointer, which leads either to the
  // caller's vector or to a cached projection. The caller must keep picked alive as long as it
  // uses columns.
  columns = &picked;
  if (qc_->Fields.empty()) {
    // A whole record: its fields and its own foreign-key columns.
    const Projection& p = FullProjection(*desc_, sel);
    columns = &p.columns;
    sel.Select(p.joined);
  } else if (!read_fks && qc_->Fields == desc_->columns) {
    // Every field in declared order (the id first), without the keys.
    const Projection& p = FullProjection(*desc_, sel, false);
    columns = &p.columns;
    sel.Select(p.joined);
  } else {
    // The id is read even if it was not asked for, since edge loading matches records by it.
    // Fields [name, id, name] give the columns [id, name], followed by any foreign keys.
    picked.push_back("id");
    for (const auto& f : qc_->Fields)
      if (f != "id" && std::find(picked.begin(), picked.end(), f) == picked.end()) picked.push_back(f);
    if (read_fks) {
      for (const auto& fk : desc_->fk_columns) picked.push_back(fk);
    }
    std::vector<std::string> qcols;
    for (const auto& c : picked) qcols.push_back(sel.C(c));
    sel.Select(std::move(qcols));
  }
  // An explicit Unique wins; left unset, only a traversal is made distinct.
  bool distinct = qc_->Unique ? *qc_->Unique : static_cast<bool>(path_);
  if (distinct) sel.Distinct();
  for (const auto& p : predicates_) p(sel);
  // A limit or offset of 0 or less counts as not set here.
  int64_t limit = qc_->Limit.value_or(0);
  int64_t offset = qc_->Offset.value_or(0);
  if (limit > 0) sel.Limit(limit);
  if (offset > 0) {
    sel.Offset(offset);
    if (limit <= 0) sel.Limit(kMaxLimit);
  }
  for (const auto& o : order_) o(sel);
  return sel;
}

Result<std::vector<EntityPtr>> QueryBase::SqlAll(const Context& ctx) {
  std::vector<EntityPtr> nodes;
  std::vector<std::string> picked;
  const std::vector<std::string>* columns = nullptr;
  sql::Selector sel = AllSelector(picked, columns);
  auto rs = RunSelect(config_, ctx, sel);
  if (!rs.ok()) return rs.error();
  nodes.reserve(rs->rows.size());
  std::shared_ptr<const Config> shared;
  // One Config is made for the whole result and shared by its records, instead of a copy per
  // record, and none is made for an empty result.
  if (!rs->rows.empty()) shared = std::make_shared<const Config>(config_);
  const RowReader reader(*desc_, *columns);
  for (auto& row : rs->rows) {
    EntityPtr rec = desc_->make();
    rec->set_config(shared);
    // Must happen before LoadEdge, whose branch for keys in this table adds values without
    // resetting the edge first.
    for (const auto& w : withs_) rec->ResetEdge(w.first);
    if (Error e = reader.Assign(*rec, driver::CellsRow(row))) return e;  // texts moved out of the row
    nodes.push_back(std::move(rec));
  }
  // Without parents there are no keys to load by, so the edge queries are skipped.
  if (nodes.empty()) return nodes;
  for (const auto& [e, q] : withs_) {
    // Each read loads through a copy, so the edge query does not gather the
    // keys of earlier reads.
    auto child = Copy(*q);
    if (Error err = LoadEdge(ctx, e, *child, nodes)) return err;
  }
  return nodes;
}

Error QueryBase::SqlEachRow(const Context& ctx, const RowFunc& each, std::optional<int64_t>* total,
                            const WidenFunc* widen) {
  std::vector<std::string> picked;
  const std::vector<std::string>* columns = nullptr;
  sql::Selector sel = AllSelector(picked, columns);
  if (widen) {
    // widen sees the finished selector, with predicates, order and limit in place, and its error
    // ends the read before the driver is called.
    if (Error e = (*widen)(sel)) return e;
  }
  if (total) {
    // The count as one more column: a subquery without a reference to the
    // row, which both databases run once for the statement.
    const sql::Selector cs = CountSelector();
    // The count uses this query's predicates but not its limit or offset: a page of 10 out of 250
    // matching rows reports 250. As it travels with the rows, an empty page leaves total unset.
    if (Error e = cs.Err()) return e;
    const sql::Frag count = cs.Build();
    sel.AppendSelect("(" + count.text + ")");
    sel.AddSelectArgs(count.args);
  }
  if (Error e = sel.Err()) return e;
  sql::Frag f = sel.Build();
  if (config_.dialect() != driver::Dialect::SQLite) f.text = sql::Finalize(config_.dialect(), f.text);
  // The count's position assumes nothing else was appended before it. The callers here pass either
  // total or widen, not both, and a column added by widen would shift it.
  const size_t count_at = columns->size();
  bool first = true;
  return config_.driver->QueryEach(ctx, f.text, f.args, [&](const driver::RowView& row) -> Error {
    // The count is the same in each row, so reading it from the first is enough.
    if (first) {
      first = false;
      if (total && row.size() > count_at) {
        const driver::CellView c = row.At(count_at);
        if (c.type == driver::CellView::Int) {
          *total = c.i;
        } else if (c.type == driver::CellView::Float) {
          *total = static_cast<int64_t>(c.d);
        }
      }
    }
    return each(row, *columns);
  });
}

Error QueryBase::SqlEach(const Context& ctx, const EachFunc& each, std::optional<int64_t>* total) {
  EntityPtr rec;
  std::optional<RowReader> reader;
  return SqlEachRow(
      ctx,
      [&](const driver::RowView& row, const std::vector<std::string>& columns) -> Error {
        // Made when the first row arrives. Each later row overwrites the same record, so the
        // callback must copy whatever it wants to keep beyond its call.
        if (!rec) {
          rec = desc_->make();
          rec->set_config(config_);
          reader.emplace(*desc_, columns);
        }
        // Every column is set again, so nothing of the previous row is left;
        // the record's texts keep their buffers for the next row.
        if (Error e = reader->Assign(*rec, row)) return e;
        return each(*rec);
      },
      total);
}

// ---- eager loading ---------------------------------------------------------

Error QueryBase::LoadEdge(const Context& ctx, int e, QueryBase& child, std::vector<EntityPtr>& nodes) {
  // Loads one edge for all nodes with a single child query, in one of three ways by where the key
  // is stored: in this table, in a join table, or in the child's table. The child is changed on
  // the way (predicates, fields, flags), so callers pass a copy. The nodes must be records of this
  // query's entity.
  const EdgeDesc& ed = desc_->edges[e];
  const EntityDesc& t = EntityAt(ed.target);
  if (ed.column_in_self) {
    std::vector<Uuid> keys;
    // Several nodes may hold the same key. Two posts with author K ask for K once, and both then
    // receive the same author record. Nodes without a key are left out.
    std::unordered_map<Uuid, std::vector<EntityBase*>> by_key;
    for (auto& n : nodes) {
      auto k = n->EdgeKey(e);
      if (!k) continue;
      auto [it, fresh] = by_key.try_emplace(*k);
      if (fresh) keys.push_back(*k);
      it->second.push_back(n.get());
    }
    if (keys.empty()) return Error();
    std::vector<Value> vs(keys.begin(), keys.end());
    child.AddPredicate(pred::In("id", std::move(vs), Kind::Uuid));
    auto rs = child.AllBase(ctx);
    if (!rs.ok()) return rs.error();
    for (auto& c : *rs) {
      auto it = by_key.find(c->IdValue());
      // Only ids from keys were asked for, so any other child means that the result was altered or
      // the query replaced. A key with no child returned is no error; its nodes just get nothing
      // added.
      if (it == by_key.end()) {
        return Errorf("unexpected foreign-key {} returned {}", Quote(ed.column), c->IdValue().String());
      }
      for (auto* n : it->second) n->AddEdgeValue(e, c);
    }
    return Error();
  }
  std::vector<Value> ids;
  std::unordered_map<Uuid, EntityBase*> by_id;
  for (auto& n : nodes) {
    Uuid id = n->IdValue();
    // Among nodes with an equal id, the first one receives the children.
    if (by_id.emplace(id, n.get()).second) ids.push_back(id);
  }
  if (ed.rel == Rel::M2M) {
    // This branch bypasses AllBase to use its own querier, so it has to prepare the child itself;
    // the other two leave that to AllBase.
    if (Error err = child.Prepare(ctx)) return err;
    // Captures locals of LoadEdge by reference, which holds because RunChain calls it before
    // LoadEdge returns. The querier must not be kept beyond that.
    Querier inner = [&, ids](const Context& c, QueryBase& q) -> Result<std::any> {
      if (&q.Desc() != &t) return Errorf("unexpected query type {}", QueryTypeName(q.Desc()));
      sql::Selector sel = q.BaseSelector();
      std::vector<std::string> cols;
      if (q.qc_->Fields.empty()) {
        // The id has to be the first of these columns, because the child's id is read from row[1]
        // below. In the other case it is pushed first explicitly.
        cols = t.columns;
        cols.insert(cols.end(), t.fk_columns.begin(), t.fk_columns.end());
      } else {
        cols.push_back("id");
        for (const auto& f : q.qc_->Fields)
          if (f != "id") cols.push_back(f);
      }
      // The owner's id from the join table leads the select list, so each row says which parent it
      // belongs to. This shifts the child's columns by one, matched by the offset 1 given to
      // RowReader.
      std::vector<std::string> qcols{sql::Quote(ed.table) + "." + sql::Quote(ed.join_self_col)};
      for (const auto& col : cols) qcols.push_back(sel.C(col));
      sel.Select(std::move(qcols));
      sel.Join("JOIN " + sql::Quote(ed.table) + " ON " + sql::Quote(ed.table) + "." +
               sql::Quote(ed.join_target_col) + " = " + sel.C("id"));
      driver::Args args;
      for (const auto& v : ids) args.push_back(ToArg(v, Kind::Uuid));
      sql::Frag in;
      in.Raw(sql::Quote(ed.table) + "." + sql::Quote(ed.join_self_col));
      if (args.empty()) {
        in = sql::Frag{};
        // An empty IN () is not valid in every SQL dialect, so a condition that matches nothing
        // takes its place.
        in.Raw("1=0");
      } else {
        in.Raw(" IN (");
        for (size_t i = 0; i < args.size(); ++i) {
          if (i) in.Raw(", ");
          in.Arg(args[i]);
        }
        in.Raw(")");
      }
      sel.Where(std::move(in));
      for (const auto& p : q.predicates_) p(sel);
      for (const auto& o : q.order_) o(sel);
      auto rs = RunSelect(q.config_, c, sel);
      if (!rs.ok()) return rs.error();
      // Each child record is made once; repeated rows add owners.
      std::vector<EntityPtr> children;
      // Rows (A, x), (B, x), (A, y) become children [x, y] with owners [[A, B], [A]]. seen maps a
      // child's id to its index in both lists, which must grow together.
      std::unordered_map<Uuid, size_t> seen;
      std::vector<std::vector<Uuid>> owners;
      std::shared_ptr<const Config> shared;
      if (!rs->rows.empty()) shared = std::make_shared<const Config>(q.config_);
      const RowReader reader(t, cols, 1);
      for (auto& row : rs->rows) {
        // Both ids are read before Assign, which moves texts out of the row.
        auto owner = FromCell(row[0], Kind::Uuid, JsonShape::None);
        if (!owner.ok()) return owner.error();
        auto cid = FromCell(row[1], Kind::Uuid, JsonShape::None);
        if (!cid.ok()) return cid.error();
        Uuid id = std::get<Uuid>(*cid);
        auto it = seen.find(id);
        if (it == seen.end()) {
          EntityPtr rec = t.make();
          rec->set_config(shared);
          if (Error err = reader.Assign(*rec, driver::CellsRow(row))) return err;
          seen.emplace(id, children.size());
          children.push_back(rec);
          owners.push_back({std::get<Uuid>(*owner)});
        } else {
          owners[it->second].push_back(std::get<Uuid>(*owner));
        }
      }
      std::vector<std::pair<EntityPtr, std::vector<Uuid>>> out;
      for (size_t i = 0; i < children.size(); ++i) out.emplace_back(children[i], owners[i]);
      return std::any(std::move(out));
    };
    // Done for all nodes up front, so those that no returned child belongs to are reset too.
    for (auto& n : nodes) n->ResetEdge(e);
    auto res = RunChain(ctx, child, inner);
    if (!res.ok()) return res.error();
    auto* pairs = std::any_cast<std::vector<std::pair<EntityPtr, std::vector<Uuid>>>>(&*res);
    if (!pairs) return Errorf("unexpected type returned from {}", QueryTypeName(t));
    for (auto& [c, owner_ids] : *pairs) {
      // The querier above gives each child at least one owner, so an empty list can only come from
      // an interceptor.
      if (owner_ids.empty()) return Errorf("unexpected {} node returned {}", Quote(ed.name), c->IdValue().String());
      for (const Uuid& o : owner_ids) {
        auto it = by_id.find(o);
        if (it != by_id.end()) it->second->AddEdgeValue(e, c);
      }
    }
    return Error();
  }
  // One-to-many (or the receiving side of one-to-one): the column sits in the child's table.
  for (auto& n : nodes) n->ResetEdge(e);
  // The key in the child's table is either a declared field or a separate foreign-key column. This
  // decides how it gets selected and where it is read from afterwards.
  int child_field = t.FieldIndex(ed.column);
  int child_fk = t.FkIndex(ed.column);
  if (child_field >= 0) {
    // An empty field list already reads each field, so the key is added only to a narrowed one.
    // Without it, every child would fail the nil check below.
    if (!child.fields().empty()) {
      auto fs = child.fields();
      if (std::find(fs.begin(), fs.end(), ed.column) == fs.end()) child.AddFields({ed.column});
    }
  } else {
    child.SetWithFKs(true);
  }
  child.AddPredicate(pred::In(ed.column, ids, Kind::Uuid));
  auto rs = child.AllBase(ctx);
  if (!rs.ok()) return rs.error();
  for (auto& c : *rs) {
    std::optional<Uuid> key;
    if (child_field >= 0) {
      Value v = c->GetField(child_field);
      if (auto* u = std::get_if<Uuid>(&v)) key = *u;
    } else if (child_fk >= 0) {
      key = c->Fk(child_fk);
    }
    if (!key) {
      // Children were selected by this column, so a missing key means that it was not read or was
      // changed on the way, and the child cannot be assigned.
      return Errorf("foreign-key {} is nil for node {}", Quote(ed.column), c->IdValue().String());
    }
    auto it = by_id.find(*key);
    if (it == by_id.end()) {
      return Errorf("unexpected referenced foreign-key {} returned {} for node {}", Quote(ed.column),
                    key->String(), c->IdValue().String());
    }
    it->second->AddEdgeValue(e, c);
  }
  return Error();
}

// ---- terminal reads -----------------------------------------------------------

Result<std::vector<EntityPtr>> QueryBase::RunAll(const Context& ctx) {
  // Expects Prepare to have run. The descriptor is captured so that the querier can refuse a query
  // for another entity handed on by an interceptor, since its records would not fit the caller's
  // type.
  const EntityDesc* d = desc_;
  Querier inner = [d](const Context& c, QueryBase& q) -> Result<std::any> {
    if (&q.Desc() != d) return Errorf("unexpected query type {}", QueryTypeName(q.Desc()));
    auto r = q.SqlAll(c);
    if (!r.ok()) return r.error();
    return std::any(std::move(*r));
  };
  auto res = RunChain(ctx, *this, inner);
  if (!res.ok()) return res.error();
  auto* v = std::any_cast<std::vector<EntityPtr>>(&*res);
  // The pointer form of any_cast gives null on another type, so an interceptor's foreign result
  // becomes an error and not an exception.
  if (!v) {
    return Errorf("unexpected type {} returned from {}. expected type: []*data.{}", ResultTypeName(*res),
                  QueryTypeName(*desc_), desc_->name);
  }
  return std::move(*v);
}

Error QueryBase::EachBase(const Context& ctx, const EachFunc& each, std::optional<int64_t>* total) {
  if (total) total->reset();
  Context c = SetContextOp(ctx, qc_, "All");
  if (Error e = Prepare(c)) return e;
  // Edges are loaded by the keys of all parents together, so such a query cannot be streamed: the
  // records are collected first and then passed to the callback. The total stays unset in this
  // case.
  if (!withs_.empty()) {
    auto all = RunAll(c);
    if (!all.ok()) return all.error();
    for (const auto& r : *all) {
      if (Error e = each(*r)) return e;
    }
    return Error();
  }
  const EntityDesc* d = desc_;
  Querier inner = [d, &each, total](const Context& cc, QueryBase& q) -> Result<std::any> {
    if (&q.Desc() != d) return Errorf("unexpected query type {}", QueryTypeName(q.Desc()));
    if (Error e = q.SqlEach(cc, each, total)) return e;
    // The records have already gone to the callback, so interceptors see an empty list as the
    // result. One that does not call the next querier keeps the callback from running at all.
    return std::any(std::vector<EntityPtr>{});
  };
  auto res = RunChain(c, *this, inner);
  return res.ok() ? Error() : res.error();
}

Error QueryBase::EachRowBase(const Context& ctx, const RowFunc& each, std::optional<int64_t>* total) {
  if (total) total->reset();
  Context c = SetContextOp(ctx, qc_, "All");
  if (Error e = Prepare(c)) return e;
  // Rows are passed on raw and no record exists to attach an edge to, so a query with edges is
  // refused before any statement is sent.
  if (!withs_.empty()) return NewError("ent: rows of a query that loads edges");
  const EntityDesc* d = desc_;
  Querier inner = [d, &each, total](const Context& cc, QueryBase& q) -> Result<std::any> {
    if (&q.Desc() != d) return Errorf("unexpected query type {}", QueryTypeName(q.Desc()));
    if (Error e = q.SqlEachRow(cc, each, total)) return e;
    return std::any(std::vector<EntityPtr>{});
  };
  auto res = RunChain(c, *this, inner);
  return res.ok() ? Error() : res.error();
}

Error QueryBase::EachWidenedRowBase(const Context& ctx, const WidenFunc& widen, const RowFunc& each) {
  // Same path as EachRowBase, but without a total. The column list given to the callback does not
  // name what widen adds, so the callback has to find those cells by position, past the listed
  // columns.
  Context c = SetContextOp(ctx, qc_, "All");
  if (Error e = Prepare(c)) return e;
  if (!withs_.empty()) return NewError("ent: rows of a query that loads edges");
  const EntityDesc* d = desc_;
  Querier inner = [d, &widen, &each](const Context& cc, QueryBase& q) -> Result<std::any> {
    if (&q.Desc() != d) return Errorf("unexpected query type {}", QueryTypeName(q.Desc()));
    if (Error e = q.SqlEachRow(cc, each, nullptr, &widen)) return e;
    return std::any(std::vector<EntityPtr>{});
  };
  auto res = RunChain(c, *this, inner);
  return res.ok() ? Error() : res.error();
}

Error QueryBase::LoadEdgesOf(const Context& ctx, std::vector<EntityPtr>& records) {
  // Loads this query's edges into records that were read before, for example by a streamed read.
  // Only the edge queries run here; this query's own predicates and interceptors are not applied.
  // The records must belong to this entity and have their keys filled in.
  if (records.empty()) return Error();
  for (auto& r : records) {
    for (const auto& w : withs_) r->ResetEdge(w.first);
  }
  Context c = SetContextOp(ctx, qc_, "All");
  for (const auto& [e, q] : withs_) {
    auto child = Copy(*q);
    if (Error err = LoadEdge(c, e, *child, records)) return err;
  }
  return Error();
}

Result<std::vector<EntityPtr>> QueryBase::AllBase(const Context& ctx) {
  Context c = SetContextOp(ctx, qc_, "All");
  if (Error e = Prepare(c)) return e;
  return RunAll(c);
}

Result<EntityPtr> QueryBase::FirstBase(const Context& ctx) {
  // The limit replaces one set earlier and stays on the query after the call.
  SetLimit(1);
  auto r = AllBase(SetContextOp(ctx, qc_, "First"));
  if (!r.ok()) return r.error();
  if (r->empty()) return MakeNotFound(desc_->label);
  return (*r)[0];
}

Result<EntityPtr> QueryBase::OnlyBase(const Context& ctx) {
  // Two rows are enough to tell a single match from several, without reading the rest.
  SetLimit(2);
  auto r = AllBase(SetContextOp(ctx, qc_, "Only"));
  if (!r.ok()) return r.error();
  if (r->empty()) return MakeNotFound(desc_->label);
  if (r->size() > 1) return MakeNotSingular(desc_->label);
  return (*r)[0];
}

namespace {

// The statement SqlAll sends for a plain query of one row by id and the
// columns it reads, kept per entity and dialect.
struct ByIdStatement {
  std::string text;
  // Points into the projection cache, whose entries last as long as the process uses them.
  const std::vector<std::string>* columns;
};
const ByIdStatement& ById(const EntityDesc& d, driver::Dialect dialect) {
  using Key = std::pair<const EntityDesc*, int>;
  static nq::SharedMutex mu;
  static std::map<Key, ByIdStatement> cache GUARDED_BY(mu);
  Key key{&d, static_cast<int>(dialect)};
  {
    nq::ReaderLock l(mu);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  sql::Selector sel(dialect, d.table);
  const Projection& p = FullProjection(d, sel);
  sel.Select(p.joined);
  // Only the text is kept; the value bound here is dropped, and OnlyByID passes the real id when
  // it runs the statement.
  sel.Where(sql::EQ(sel, "id", std::string()));
  sel.Limit(2);
  ByIdStatement st{sql::Finalize(dialect, sel.Build().text), &p.columns};
  nq::WriterLock l(mu);
  return cache.emplace(key, std::move(st)).first->second;
}

}  // namespace

Result<EntityPtr> QueryBase::OnlyByID(const Context& ctx, Uuid id) {
  // The prepared statement fits only a query to which nothing has been added. With no
  // interceptors, path or fields, Prepare would have nothing to do either, so it is skipped.
  bool plain = inters_.empty() && !path_ && !start_ && predicates_.empty() && order_.empty() && withs_.empty() &&
               !with_fks_ && qc_->Fields.empty() && !qc_->Unique && !qc_->Limit && !qc_->Offset;
  if (!plain) {
    AddPredicate(pred::EQ("id", Value{id}, Kind::Uuid));
    return OnlyBase(ctx);
  }
  // What OnlyBase would do, with the statement it would build.
  SetLimit(2);
  Context c = SetContextOp(ctx, qc_, "Only");
  driver::Args args{ToArg(Value{id}, Kind::Uuid)};
  const ByIdStatement& st = ById(*desc_, config_.dialect());
  auto rs = config_.driver->Query(c, st.text, args);
  if (!rs.ok()) return rs.error();
  if (rs->rows.empty()) return MakeNotFound(desc_->label);
  if (rs->rows.size() > 1) return MakeNotSingular(desc_->label);
  EntityPtr rec = desc_->make();
  rec->set_config(config_);
  if (Error e = AssignRow(*rec, *st.columns, std::move(rs->rows[0]))) return e;
  return rec;
}

Result<std::vector<Uuid>> QueryBase::IDs(const Context& ctx) {
  // ProjectionSelector looks only at an explicit Unique, so the default for traversals is written
  // into the context here.
  if (!qc_->Unique && path_) qc_->Unique = true;
  Context c = SetContextOp(ctx, qc_, "IDs");
  AddFields({"id"});
  // Scan through a select over this very query, so its context changes stay.
  SelectBuilder sb(std::shared_ptr<QueryBase>(this, [](QueryBase*) {}), false);
  auto rows = sb.ScanRows(c);
  if (!rows.ok()) return rows.error();
  std::vector<Uuid> ids;
  ids.reserve(rows->size());
  for (const auto& row : *rows) {
    auto it = row.find("id");
    if (it == row.end()) continue;
    auto v = FromCell(it->second, Kind::Uuid, JsonShape::None);
    if (!v.ok()) return v.error();
    ids.push_back(std::get<Uuid>(*v));
  }
  return ids;
}

Result<Uuid> QueryBase::FirstID(const Context& ctx) {
  SetLimit(1);
  // Like the id reads around it, this leaves the limit and the added id field on the query.
  auto r = IDs(SetContextOp(ctx, qc_, "FirstID"));
  if (!r.ok()) return r.error();
  if (r->empty()) return MakeNotFound(desc_->label);
  return (*r)[0];
}

Result<Uuid> QueryBase::OnlyID(const Context& ctx) {
  SetLimit(2);
  auto r = IDs(SetContextOp(ctx, qc_, "OnlyID"));
  if (!r.ok()) return r.error();
  if (r->empty()) return MakeNotFound(desc_->label);
  if (r->size() > 1) return MakeNotSingular(desc_->label);
  return (*r)[0];
}

sql::Selector QueryBase::CountSelector() const {
  // Order, limit and offset are left out, so the count covers all matching rows. As with other
  // selectors, a traversal must have been prepared first.
  sql::Selector sel = BaseSelector();
  bool distinct;
  std::string what;
  if (qc_->Fields.empty()) {
    distinct = qc_->Unique ? *qc_->Unique : static_cast<bool>(path_);
    // DISTINCT counts ids, so a row is counted once: a traversal gives COUNT(DISTINCT "t"."id"), a
    // plain query COUNT(*).
    what = distinct ? "COUNT(DISTINCT " + sel.C("id") + ")" : "COUNT(*)";
  } else {
    distinct = qc_->Unique.value_or(false);
    std::string cols;
    for (size_t i = 0; i < qc_->Fields.size(); ++i) {
      if (i) cols += ", ";
      cols += sel.C(qc_->Fields[i]);
    }
    // One field without DISTINCT gives COUNT(column), which skips nulls. Several fields without
    // DISTINCT count rows instead, nulls included.
    what = distinct ? "COUNT(DISTINCT " + cols + ")" : "COUNT(" + cols + ")";
    if (qc_->Fields.size() > 1 && !distinct) what = "COUNT(*)";
  }
  sel.Select({what});
  for (const auto& p : predicates_) p(sel);
  return sel;
}

Result<int64_t> QueryBase::SqlCount(const Context& ctx) {
  auto rs = RunSelect(config_, ctx, CountSelector());
  if (!rs.ok()) return rs.error();
  // A result without a row or cell, or with a cell that is not a number, counts as 0.
  if (rs->rows.empty() || rs->rows[0].empty()) return int64_t{0};
  const auto& cell = rs->rows[0][0];
  if (auto* i = std::get_if<int64_t>(&cell)) return *i;
  if (auto* d = std::get_if<double>(&cell)) return static_cast<int64_t>(*d);
  return int64_t{0};
}

Result<int64_t> QueryBase::Count(const Context& ctx) {
  Context c = SetContextOp(ctx, qc_, "Count");
  if (Error e = Prepare(c)) return e;
  const EntityDesc* d = desc_;
  // The interceptors run around the count as well, but the result they handle is an int64_t and
  // not a list of records. Any other type is refused below.
  Querier inner = [d](const Context& cc, QueryBase& q) -> Result<std::any> {
    if (&q.Desc() != d) return Errorf("unexpected query type {}", QueryTypeName(q.Desc()));
    auto r = q.SqlCount(cc);
    if (!r.ok()) return r.error();
    return std::any(*r);
  };
  auto res = RunChain(c, *this, inner);
  if (!res.ok()) return res.error();
  auto* v = std::any_cast<int64_t>(&*res);
  if (!v) {
    return Errorf("unexpected type {} returned from {}. expected type: int", ResultTypeName(*res),
                  QueryTypeName(*desc_));
  }
  return *v;
}

Result<bool> QueryBase::Exist(const Context& ctx) {
  // Asks for one id instead of counting, so the database can stop at the first match. Only "not
  // found" means false; other errors are passed on wrapped.
  auto r = FirstID(SetContextOp(ctx, qc_, "Exist"));
  if (r.ok()) return true;
  if (IsNotFound(r.error())) return false;
  return Wrap(r.error(), "ent: check existence: ");
}

// ---- select and group-by -----------------------------------------------------------

SelectBuilder::SelectBuilder(std::shared_ptr<QueryBase> q, bool group_by) : q_(std::move(q)), group_by_(group_by) {}

SelectBuilder& SelectBuilder::Aggregate(std::vector<AggregateFn> fns) {
  // Appends, so repeated calls add up, and the order of calls is the order of the result columns.
  fns_.insert(fns_.end(), fns.begin(), fns.end());
  return *this;
}

Result<driver::ResultSet> SelectBuilder::Run(const Context& ctx) {
  Context c = SetContextOp(ctx, q_->ctx(), group_by_ ? "GroupBy" : "Select");
  if (Error e = q_->Prepare(c)) return e;
  const EntityDesc* d = &q_->Desc();
  auto fns = fns_;
  bool group = group_by_;
  Querier inner = [d, fns, group](const Context& cc, QueryBase& q) -> Result<std::any> {
    if (&q.Desc() != d) return Errorf("unexpected query type {}", QueryTypeName(q.Desc()));
    // Brings predicates, order and limit along; what follows only changes the select list and the
    // grouping. The aggregates receive the selector so that they can name its columns.
    sql::Selector sel = q.ProjectionSelector();
    std::vector<std::string> aggs;
    for (const auto& f : fns) aggs.push_back(f(sel));
    if (group) {
      std::vector<std::string> cols;
      for (const auto& f : q.fields()) cols.push_back(sel.C(f));
      // Group fields come before the aggregates: grouping by status with one count selects the
      // status, then the count.
      std::vector<std::string> selection = cols;
      selection.insert(selection.end(), aggs.begin(), aggs.end());
      sel.Select(std::move(selection));
      sel.GroupBy(std::move(cols));
    } else if (!aggs.empty()) {
      // Without chosen fields the projection lists the entity's columns, and the aggregates
      // replace it. Chosen fields are kept, with the aggregates after them.
      if (q.fields().empty()) {
        sel.Select(aggs);
      } else {
        for (const auto& a : aggs) sel.AppendSelect(a);
      }
    }
    auto rs = RunSelect(q.config(), cc, sel);
    if (!rs.ok()) return rs.error();
    return std::any(std::move(*rs));
  };
  auto res = RunChain(c, *q_, inner);
  if (!res.ok()) return res.error();
  auto* rs = std::any_cast<driver::ResultSet>(&*res);
  if (!rs) return Errorf("unexpected type {} returned from {}", ResultTypeName(*res), QueryTypeName(*d));
  return std::move(*rs);
}

namespace {
// Column names as the scan matches them: up to a first "(", as given.
std::string ScanName(const std::string& col) {
  auto p = col.find('(');
  return p == std::string::npos ? col : col.substr(0, p);
}
}  // namespace

Result<std::vector<Row>> SelectBuilder::ScanRows(const Context& ctx) {
  auto rs = Run(ctx);
  if (!rs.ok()) return rs.error();
  std::vector<Row> out;
  out.reserve(rs->rows.size());
  for (auto& r : rs->rows) {
    Row row;
    // Names that agree up to the "(" share one key, and the later cell wins: sum(a) and sum(b)
    // leave only the second, under "sum".
    for (size_t i = 0; i < rs->columns.size() && i < r.size(); ++i) row[ScanName(rs->columns[i])] = std::move(r[i]);
    out.push_back(std::move(row));
  }
  return out;
}

Error SelectBuilder::Scan(const Context& ctx, std::vector<Row>& dest) {
  auto r = ScanRows(ctx);
  if (!r.ok()) return r.error();
  // dest is replaced only on success; after an error it still holds its old rows.
  dest = std::move(*r);
  return Error();
}

namespace {
// Converts a cell to the wanted type. A null becomes the type's zero value, and nullopt means that
// the cell's type has no conversion, which Typed reports as an error.
template <class T>
std::optional<T> CellAs(const driver::Cell& c);
template <>
std::optional<std::string> CellAs(const driver::Cell& c) {
  if (auto* s = std::get_if<std::string>(&c)) return *s;
  if (auto* b = std::get_if<driver::Bytes>(&c)) return std::string(b->begin(), b->end());
  if (auto* i = std::get_if<int64_t>(&c)) return std::to_string(*i);
  if (auto* t = std::get_if<Time>(&c)) return t->RFC3339();
  if (std::holds_alternative<std::monostate>(c)) return std::string();
  return std::nullopt;
}
template <>
std::optional<int64_t> CellAs(const driver::Cell& c) {
  if (auto* i = std::get_if<int64_t>(&c)) return *i;
  // The cast drops the fraction: 2.9 becomes 2.
  if (auto* d = std::get_if<double>(&c)) return static_cast<int64_t>(*d);
  if (auto* b = std::get_if<bool>(&c)) return *b ? 1 : 0;
  if (std::holds_alternative<std::monostate>(c)) return 0;
  return std::nullopt;
}
template <>
std::optional<double> CellAs(const driver::Cell& c) {
  if (auto* d = std::get_if<double>(&c)) return *d;
  if (auto* i = std::get_if<int64_t>(&c)) return static_cast<double>(*i);
  if (std::holds_alternative<std::monostate>(c)) return 0.0;
  return std::nullopt;
}
template <>
std::optional<bool> CellAs(const driver::Cell& c) {
  if (auto* b = std::get_if<bool>(&c)) return *b;
  // SQLite has no boolean storage type, so integers are accepted and any value but 0 is true.
  if (auto* i = std::get_if<int64_t>(&c)) return *i != 0;
  if (std::holds_alternative<std::monostate>(c)) return false;
  return std::nullopt;
}
}  // namespace

template <class T>
Result<std::vector<T>> SelectBuilder::Typed(const Context& ctx, const char* what) {
  // Only the first cell of a row is used, so more than one field is refused before the query runs.
  // With one field and aggregates, that cell is the field.
  if (q_->fields().size() > 1) {
    return Errorf("ent: {} is not achievable when selecting more than 1 field", what);
  }
  auto rs = Run(ctx);
  if (!rs.ok()) return rs.error();
  std::vector<T> out;
  out.reserve(rs->rows.size());
  for (const auto& r : rs->rows) {
    if (r.empty()) continue;
    auto v = CellAs<T>(r[0]);
    if (!v) return Errorf("sql/scan: unsupported cell for {}", what);
    out.push_back(std::move(*v));
  }
  return out;
}

template <class T>
Result<T> SelectBuilder::Single(const Context& ctx, const char* what) {
  // Sets no limit: all rows are read, and anything but exactly one is an error.
  auto r = Typed<T>(ctx, what);
  if (!r.ok()) return r.error();
  if (r->empty()) return MakeNotFound(q_->Desc().label);
  if (r->size() > 1) return Errorf("ent: {} returned {} results when one was expected", what, r->size());
  // Spelling out T matters for bool: the elements of std::vector<bool> are proxies into the
  // vector, and this turns one into a value of its own.
  T v = (*r)[0];
  return v;
}

// Both the list and the single form pass the plural name, so an error from String also speaks of
// Strings.
Result<std::vector<std::string>> SelectBuilder::Strings(const Context& ctx) { return Typed<std::string>(ctx, "Strings"); }
Result<std::string> SelectBuilder::String(const Context& ctx) { return Single<std::string>(ctx, "Strings"); }
Result<std::vector<int64_t>> SelectBuilder::Ints(const Context& ctx) { return Typed<int64_t>(ctx, "Ints"); }
Result<int64_t> SelectBuilder::Int(const Context& ctx) { return Single<int64_t>(ctx, "Ints"); }
Result<std::vector<double>> SelectBuilder::Float64s(const Context& ctx) { return Typed<double>(ctx, "Float64s"); }
Result<double> SelectBuilder::Float64(const Context& ctx) { return Single<double>(ctx, "Float64s"); }
Result<std::vector<bool>> SelectBuilder::Bools(const Context& ctx) { return Typed<bool>(ctx, "Bools"); }
Result<bool> SelectBuilder::Bool(const Context& ctx) { return Single<bool>(ctx, "Bools"); }

}  // namespace nq::data
