// The generic write path: defaults, the hook chain, checks, and the INSERT,
// UPDATE and DELETE statements of every entity.
#include "data/builders.h"
#include "data/client.h"
#include "data/codec.h"
#include "data/predicates.h"
#include "core/json.h"

#include <re2/re2.h>

#include <algorithm>

namespace nq::data {

namespace {

std::string MutationTypeName(const Mutation& m) { return "*data." + m.Desc().name + "Mutation"; }

Error CheckValue(const EntityDesc& d, const FieldDesc& f, const Value& v) {
  Error inner;
  switch (f.validator) {
    case ValidatorKind::Pattern:
      if (auto* s = std::get_if<std::string>(&v); s && f.re && !RE2::FullMatch(*s, *f.re)) {
        inner = NewError("value does not match validation");
      }
      break;
    case ValidatorKind::NotEmpty:
      if (auto* s = std::get_if<std::string>(&v); s && s->empty()) {
        inner = NewError("value is less than the required length");
      }
      break;
    case ValidatorKind::NonNegative:
      if (auto* i = std::get_if<int64_t>(&v); i && *i < 0) inner = NewError("value out of range");
      if (auto* x = std::get_if<double>(&v); x && *x < 0) inner = NewError("value out of range");
      break;
    case ValidatorKind::None:
      break;
  }
  if (!inner && f.kind == Kind::Enum) {
    if (auto* s = std::get_if<std::string>(&v)) {
      if (std::find(f.enum_values.begin(), f.enum_values.end(), *s) == f.enum_values.end()) {
        inner = Errorf("{}: invalid enum value for {} field: {}", d.package, f.name, Quote(*s));
      }
    }
  }
  if (!inner) return Error();
  return MakeValidation(f.name,
                        Wrap(inner, "ent: validator failed for field \"" + d.name + "." + f.name + "\": "));
}

Error Exec(const Config& c, const Context& ctx, const sql::Frag& f, int64_t* affected = nullptr) {
  auto r = c.driver->Exec(ctx, sql::Finalize(c.dialect(), f.text), f.args);
  if (!r.ok()) return r.error();
  if (affected) *affected = r->rows_affected;
  return Error();
}

// Runs `fn` inside a transaction of the configuration's driver: the running
// one for a transactional client, otherwise a new one committed at the end.
Error InTx(const Config& c, const Context& ctx, const std::function<Error(const Config&)>& fn) {
  if (dynamic_cast<TxDriver*>(c.driver.get())) return fn(c);
  auto tx = c.driver->BeginTx(ctx);
  if (!tx.ok()) return tx.error();
  Config inner = c;
  inner.driver = std::make_shared<TxDriver>(c.driver, *tx);
  Error e = fn(inner);
  if (e) {
    (*tx)->Rollback();
    return e;
  }
  return (*tx)->Commit();
}

std::string UuidList(const std::vector<Uuid>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ' ';
    s += ids[i].String();
  }
  return s + "]";
}

// Links `id` (a row of d) to the targets over a to-many or receiving-side edge.
Error LinkEdge(const Config& c, const Context& ctx, const EntityDesc& d, const EdgeDesc& ed, Uuid id,
               const std::vector<Uuid>& targets) {
  if (targets.empty()) return Error();
  const EntityDesc& t = EntityAt(ed.target);
  if (ed.rel == Rel::M2M) {
    sql::Frag f;
    f.Raw("INSERT INTO " + sql::Quote(ed.table) + " (" + sql::Quote(ed.join_self_col) + ", " +
          sql::Quote(ed.join_target_col) + ") VALUES ");
    for (size_t i = 0; i < targets.size(); ++i) {
      if (i) f.Raw(", ");
      f.Raw("(").Arg(id.String()).Raw(", ").Arg(targets[i].String()).Raw(")");
    }
    f.Raw(" ON CONFLICT DO NOTHING");
    return Exec(c, ctx, f);
  }
  // The column sits in the target's table: point it at this row, refusing rows
  // already attached to a different one.
  sql::Frag f;
  f.Raw("UPDATE " + sql::Quote(t.table) + " SET " + sql::Quote(ed.column) + " = ").Arg(id.String());
  f.Raw(" WHERE " + sql::Quote("id") + " IN (");
  for (size_t i = 0; i < targets.size(); ++i) {
    if (i) f.Raw(", ");
    f.Arg(targets[i].String());
  }
  f.Raw(") AND (" + sql::Quote(ed.column) + " IS NULL OR " + sql::Quote(ed.column) + " = ").Arg(id.String()).Raw(")");
  int64_t n = 0;
  if (Error e = Exec(c, ctx, f, &n)) return e;
  if (n < static_cast<int64_t>(targets.size())) {
    Error inner = Errorf("one of {} is already connected to a different {}", UuidList(targets), ed.column);
    return Error(std::make_shared<ConstraintError>(inner.Message(), inner));
  }
  return Error();
}

Error UnlinkEdge(const Config& c, const Context& ctx, const EdgeDesc& ed, Uuid id,
                 const std::vector<Uuid>* targets) {
  const EntityDesc& t = EntityAt(ed.target);
  sql::Frag f;
  if (ed.rel == Rel::M2M) {
    f.Raw("DELETE FROM " + sql::Quote(ed.table) + " WHERE " + sql::Quote(ed.join_self_col) + " = ").Arg(id.String());
    if (targets) {
      if (targets->empty()) return Error();
      f.Raw(" AND " + sql::Quote(ed.join_target_col) + " IN (");
      for (size_t i = 0; i < targets->size(); ++i) {
        if (i) f.Raw(", ");
        f.Arg((*targets)[i].String());
      }
      f.Raw(")");
    }
    return Exec(c, ctx, f);
  }
  f.Raw("UPDATE " + sql::Quote(t.table) + " SET " + sql::Quote(ed.column) + " = NULL WHERE " +
        sql::Quote(ed.column) + " = ").Arg(id.String());
  if (targets) {
    if (targets->empty()) return Error();
    f.Raw(" AND " + sql::Quote("id") + " IN (");
    for (size_t i = 0; i < targets->size(); ++i) {
      if (i) f.Raw(", ");
      f.Arg((*targets)[i].String());
    }
    f.Raw(")");
  }
  return Exec(c, ctx, f);
}

bool HasOtherTableEdgeOps(const Mutation& m) {
  const EntityDesc& d = m.Desc();
  for (size_t e = 0; e < d.edges.size(); ++e) {
    const EdgeDesc& ed = d.edges[e];
    if (ed.column_in_self) continue;
    const auto& st = m.EdgeAt(static_cast<int>(e));
    if (st.cleared || !st.added.empty() || !st.removed.empty() || st.unique_id) return true;
  }
  return false;
}

Error ApplyOtherTableEdges(const Config& c, const Context& ctx, const Mutation& m, Uuid id) {
  const EntityDesc& d = m.Desc();
  for (size_t e = 0; e < d.edges.size(); ++e) {
    const EdgeDesc& ed = d.edges[e];
    if (ed.column_in_self) continue;
    const auto& st = m.EdgeAt(static_cast<int>(e));
    if (st.cleared) {
      if (Error err = UnlinkEdge(c, ctx, ed, id, nullptr)) return err;
    } else if (!st.removed.empty()) {
      if (Error err = UnlinkEdge(c, ctx, ed, id, &st.removed)) return err;
    }
    std::vector<Uuid> add = st.added;
    if (st.unique_id) add.push_back(*st.unique_id);
    if (Error err = LinkEdge(c, ctx, d, ed, id, add)) return err;
  }
  return Error();
}

}  // namespace

void CompileValidators(EntityDesc& d) {
  for (auto& f : d.fields) {
    if (f.validator == ValidatorKind::Pattern) {
      RE2::Options opts;
      opts.set_log_errors(false);
      f.re = std::make_shared<RE2>(f.pattern, opts);
      if (!f.re->ok()) std::abort();  // a broken declaration: nothing sound can start
    }
  }
}

OrderFn OrderByColumn(std::string column, std::vector<OrderTerm> terms) {
  return [column = std::move(column), terms = std::move(terms)](sql::Selector& s) {
    if (Error e = CheckColumn(s.table(), column)) s.AddError(MakeValidation(column, Wrap(e, "ent: ")));
    bool desc = false;
    int nulls = 0;
    for (const auto& t : terms) {
      if (t.desc) desc = true;
      if (t.nulls) nulls = t.nulls;
    }
    std::string term = s.C(column) + (desc ? " DESC" : "");
    if (nulls == 1) term += " NULLS FIRST";
    if (nulls == 2) term += " NULLS LAST";
    s.OrderBy(term);
  };
}

Result<std::any> WithHooks(const Context& ctx, Mutation& own, const std::vector<Hook>& hooks,
                           const std::function<Result<std::any>(const Context&, Mutation&)>& inner,
                           bool want_entity) {
  if (hooks.empty()) return inner(ctx, own);
  for (const auto& h : hooks) {
    if (!h) return NewError("ent: uninitialized hook (forgotten import ent/runtime?)");
  }
  Mutator chain = [&own, &inner](const Context& c, Mutation& m) -> Result<std::any> {
    if (&m.Desc() != &own.Desc()) return Errorf("unexpected mutation type {}", MutationTypeName(m));
    if (&m != &own) own = m;
    return inner(c, own);
  };
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) chain = (*it)(std::move(chain));
  auto res = chain(ctx, own);
  if (!res.ok()) return res;
  bool ok = want_entity ? (std::any_cast<EntityPtr>(&*res) != nullptr) : (std::any_cast<int64_t>(&*res) != nullptr);
  if (!ok) {
    const char* got = std::any_cast<int64_t>(&*res) ? "int" : std::any_cast<int>(&*res) ? "int" : res->type().name();
    return Errorf("unexpected node type {} returned from {}", got, MutationTypeName(own));
  }
  return res;
}

// ---- create -------------------------------------------------------------------

CreateBase::CreateBase(const EntityDesc& d, Config c) : m_(d.make_mutation()) {
  // make_mutation builds with an empty config; give it ours.
  *m_ = Mutation(d, c, OpCreate);
  hooks_ = c.HooksOf(d);
}

void CreateBase::ApplyDefaults() {
  const EntityDesc& d = m_->Desc();
  for (size_t i = 1; i < d.fields.size(); ++i) {
    const FieldDesc& f = d.fields[i];
    if (m_->FieldSlot(static_cast<int>(i))) continue;
    if (f.gen == DefaultGen::Now) {
      m_->SetFieldAt(static_cast<int>(i), Value{Time::Now()});
    } else if (f.gen == DefaultGen::NewUuid) {
      m_->SetFieldAt(static_cast<int>(i), Value{Uuid::New()});
    } else if (f.has_static_default) {
      m_->SetFieldAt(static_cast<int>(i), f.static_default);
    }
  }
  if (!m_->FieldSlot(0)) {
    Uuid id = Uuid::New();
    m_->SetFieldAt(0, Value{id});
    m_->SetID(id);
  }
}

namespace {
Error CheckCreate(const Mutation& m);
}  // namespace

Error CreateBase::Check() const { return CheckCreate(*m_); }

namespace {
Error CheckCreate(const Mutation& mut) {
  const Mutation* m_ = &mut;
  const EntityDesc& d = m_->Desc();
  for (size_t i = 1; i < d.fields.size(); ++i) {
    const FieldDesc& f = d.fields[i];
    const auto& slot = m_->FieldSlot(static_cast<int>(i));
    if (!f.optional && (!slot || IsNull(*slot))) {
      // A field bound to a required edge is reported as the edge below when the
      // field itself is optional; here it is a plain required field.
      return MakeValidation(f.name, Errorf("ent: missing required field \"{}.{}\"", d.name, f.name));
    }
    if (slot && !IsNull(*slot)) {
      if (Error e = CheckValue(d, f, *slot)) return e;
    }
  }
  for (size_t e = 0; e < d.edges.size(); ++e) {
    const EdgeDesc& ed = d.edges[e];
    if (!ed.required || !ed.unique) continue;
    const auto& st = m_->EdgeAt(static_cast<int>(e));
    bool set = st.unique_id.has_value();
    if (ed.field >= 0) {
      const auto& slot = m_->FieldSlot(ed.field);
      set = slot && !IsNull(*slot);
    }
    if (!set) return MakeValidation(ed.name, Errorf("ent: missing required edge \"{}.{}\"", d.name, ed.name));
  }
  return Error();
}
}  // namespace

namespace {

struct InsertRow {
  std::vector<std::string> columns;
  driver::Args args;
};

Result<InsertRow> BuildInsert(const Mutation& m, EntityBase& rec) {
  const EntityDesc& d = m.Desc();
  InsertRow row;
  for (size_t i = 0; i < d.fields.size(); ++i) {
    const auto& slot = m.FieldSlot(static_cast<int>(i));
    if (!slot) continue;
    const FieldDesc& f = d.fields[i];
    auto a = FieldArg(d, f, *slot);
    if (!a.ok()) return a.error();
    row.columns.push_back(f.name);
    row.args.push_back(std::move(*a));
    rec.SetField(static_cast<int>(i), *slot);
  }
  for (size_t e = 0; e < d.edges.size(); ++e) {
    const EdgeDesc& ed = d.edges[e];
    if (!ed.column_in_self || ed.field >= 0) continue;
    const auto& st = m.EdgeAt(static_cast<int>(e));
    if (!st.unique_id) continue;
    if (std::find(row.columns.begin(), row.columns.end(), ed.column) != row.columns.end()) continue;
    row.columns.push_back(ed.column);
    row.args.push_back(st.unique_id->String());
    rec.SetFk(ed.fk_index, *st.unique_id);
  }
  return row;
}

// INSERT INTO t (cols) VALUES (...), (...) [ON CONFLICT ...] [RETURNING id]
sql::Frag InsertStatement(const EntityDesc& d, driver::Dialect dialect, const std::vector<InsertRow>& rows,
                          const std::optional<ConflictOptions>& conflict) {
  std::vector<std::string> cols;
  for (const auto& r : rows)
    for (const auto& c : r.columns)
      if (std::find(cols.begin(), cols.end(), c) == cols.end()) cols.push_back(c);
  // Keep the declared column order.
  std::vector<std::string> order = d.columns;
  order.insert(order.end(), d.fk_columns.begin(), d.fk_columns.end());
  std::stable_sort(cols.begin(), cols.end(), [&](const std::string& a, const std::string& b) {
    return std::find(order.begin(), order.end(), a) < std::find(order.begin(), order.end(), b);
  });
  sql::Frag f;
  f.Raw("INSERT INTO " + sql::Quote(d.table) + " (");
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) f.Raw(", ");
    f.Raw(sql::Quote(cols[i]));
  }
  f.Raw(") VALUES ");
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r) f.Raw(", ");
    f.Raw("(");
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i) f.Raw(", ");
      auto it = std::find(rows[r].columns.begin(), rows[r].columns.end(), cols[i]);
      if (it == rows[r].columns.end()) {
        f.Raw("NULL");
      } else {
        f.Arg(rows[r].args[it - rows[r].columns.begin()]);
      }
    }
    f.Raw(")");
  }
  if (conflict) {
    const ConflictOptions& o = *conflict;
    std::vector<std::string> target = o.target_columns.empty() ? std::vector<std::string>{"id"} : o.target_columns;
    f.Raw(" ON CONFLICT (");
    for (size_t i = 0; i < target.size(); ++i) {
      if (i) f.Raw(", ");
      f.Raw(sql::Quote(target[i]));
    }
    f.Raw(")");
    std::vector<sql::Frag> sets;
    auto excluded = [](const std::string& c) { return "EXCLUDED." + sql::Quote(c); };
    if (o.update_new_values) {
      for (const auto& c : cols) {
        if (c == "id" || c == "created_at") continue;
        sql::Frag s;
        s.Raw(sql::Quote(c) + " = " + excluded(c));
        sets.push_back(s);
      }
    }
    for (const auto& c : o.update_columns) {
      sql::Frag s;
      s.Raw(sql::Quote(c) + " = " + excluded(c));
      sets.push_back(s);
    }
    for (const auto& [c, v] : o.set_values) {
      int fi = d.FieldIndex(c);
      sql::Frag s;
      s.Raw(sql::Quote(c) + " = ").Arg(ToArg(v, fi >= 0 ? d.fields[fi].kind : Kind::String));
      sets.push_back(s);
    }
    for (const auto& c : o.clear_columns) {
      sql::Frag s;
      s.Raw(sql::Quote(c) + " = NULL");
      sets.push_back(s);
    }
    for (const auto& [c, v] : o.add_values) {
      int fi = d.FieldIndex(c);
      sql::Frag s;
      s.Raw(sql::Quote(c) + " = COALESCE(" + sql::Quote(d.table) + "." + sql::Quote(c) + ", 0) + ")
          .Arg(ToArg(v, fi >= 0 ? d.fields[fi].kind : Kind::Int64));
      sets.push_back(s);
    }
    if (o.ignore && sets.empty()) {
      sql::Frag s;
      s.Raw(sql::Quote(target[0]) + " = " + sql::Quote(d.table) + "." + sql::Quote(target[0]));
      sets.push_back(s);
    }
    if (o.do_nothing || sets.empty()) {
      f.Raw(" DO NOTHING");
    } else {
      f.Raw(" DO UPDATE SET ");
      for (size_t i = 0; i < sets.size(); ++i) {
        if (i) f.Raw(", ");
        f.Append(sets[i]);
      }
    }
    f.Raw(" RETURNING " + sql::Quote("id"));
  }
  (void)dialect;
  return f;
}

}  // namespace

Result<EntityPtr> CreateBase::SaveBase(const Context& ctx) {
  ApplyDefaults();
  auto conflict = conflict_;
  auto inner = [conflict](const Context& c, Mutation& m) -> Result<std::any> {
    if (Error e = CheckCreate(m)) return e;
    const EntityDesc& d = m.Desc();
    const Config& cfg = m.config();
    EntityPtr rec = d.make();
    rec->set_config(cfg);
    auto row = BuildInsert(m, *rec);
    if (!row.ok()) return row.error();
    Uuid id = std::get<Uuid>(*m.FieldSlot(0));
    sql::Frag stmt = InsertStatement(d, cfg.dialect(), {*row}, conflict);
    auto run = [&](const Config& x) -> Error {
      if (conflict) {
        auto rs = x.driver->Query(c, sql::Finalize(x.dialect(), stmt.text), stmt.args);
        if (!rs.ok()) return rs.error();
        if (!rs->rows.empty() && !rs->rows[0].empty()) {
          auto v = FromCell(rs->rows[0][0], Kind::Uuid, JsonShape::None);
          if (!v.ok()) return v.error();
          id = std::get<Uuid>(*v);
        }
      } else {
        if (Error e = Exec(x, c, stmt)) return e;
      }
      return ApplyOtherTableEdges(x, c, m, id);
    };
    Error err = HasOtherTableEdgeOps(m) ? InTx(cfg, c, run) : run(cfg);
    if (err) return MaybeConstraint(err);
    rec->SetField(0, Value{id});
    m.SetID(id);
    m.set_done();
    return std::any(rec);
  };
  auto res = WithHooks(ctx, *m_, hooks_, inner, true);
  if (!res.ok()) return res.error();
  return std::any_cast<EntityPtr>(*res);
}

CreateBulkBase::CreateBulkBase(const EntityDesc& d, Config c, std::vector<CreateBase*> builders, Error err)
    : desc_(&d), config_(std::move(c)), builders_(std::move(builders)), err_(std::move(err)) {}

Result<std::vector<EntityPtr>> CreateBulkBase::SaveBase(const Context& ctx) {
  if (err_) return err_;
  if (builders_.empty()) return std::vector<EntityPtr>{};
  for (auto* b : builders_) b->ApplyDefaults();
  size_t n = builders_.size();
  std::vector<EntityPtr> recs(n);
  std::vector<InsertRow> rows(n);
  auto conflict = conflict_;
  const EntityDesc* d = desc_;
  // Row i's step checks row i, then runs row i+1's chain; the last row writes all.
  std::function<Result<std::any>(size_t, const Context&, Mutation&)> step;
  step = [&](size_t i, const Context& c, Mutation& m) -> Result<std::any> {
    if (&m.Desc() != d) return Errorf("unexpected mutation type {}", MutationTypeName(m));
    CreateBase& b = *builders_[i];
    if (&m != b.m_.get()) *b.m_ = m;
    if (Error e = b.Check()) return e;
    recs[i] = d->make();
    recs[i]->set_config(b.m_->config());
    auto row = BuildInsert(*b.m_, *recs[i]);
    if (!row.ok()) return row.error();
    rows[i] = std::move(*row);
    if (i + 1 < n) {
      CreateBase& next = *builders_[i + 1];
      auto r = WithHooks(c, *next.m_, next.hooks_,
                         [&, i](const Context& cc, Mutation& mm) { return step(i + 1, cc, mm); }, true);
      if (!r.ok()) return r;
    } else {
      sql::Frag stmt = InsertStatement(*d, config_.dialect(), rows, conflict);
      bool edges = false;
      for (auto* bb : builders_) edges = edges || HasOtherTableEdgeOps(*bb->m_);
      auto run = [&](const Config& x) -> Error {
        if (conflict) {
          auto rs = x.driver->Query(c, sql::Finalize(x.dialect(), stmt.text), stmt.args);
          if (!rs.ok()) return rs.error();
        } else if (Error e = Exec(x, c, stmt)) {
          return e;
        }
        for (auto* bb : builders_) {
          if (Error e = ApplyOtherTableEdges(x, c, *bb->m_, *bb->m_->ID())) return e;
        }
        return Error();
      };
      Error err = edges ? InTx(config_, c, run) : run(config_);
      if (err) return MaybeConstraint(err);
    }
    b.m_->SetID(std::get<Uuid>(*b.m_->FieldSlot(0)));
    b.m_->set_done();
    return std::any(recs[i]);
  };
  CreateBase& first = *builders_[0];
  auto r = WithHooks(ctx, *first.m_, first.hooks_,
                     [&](const Context& c, Mutation& m) { return step(0, c, m); }, true);
  if (!r.ok()) return r.error();
  return recs;
}

// ---- update --------------------------------------------------------------------

UpdateBase::UpdateBase(const EntityDesc& d, Config c, uint32_t op) : m_(d.make_mutation()) {
  *m_ = Mutation(d, c, op);
  hooks_ = c.HooksOf(d);
}

namespace {

void ApplyUpdateDefaults(Mutation& m) {
  const EntityDesc& d = m.Desc();
  for (size_t i = 1; i < d.fields.size(); ++i) {
    if (d.fields[i].update_default_now && !m.FieldSlot(static_cast<int>(i))) {
      m.SetFieldAt(static_cast<int>(i), Value{Time::Now()});
    }
  }
}

Error ValidateSet(const Mutation& m) {
  const EntityDesc& d = m.Desc();
  for (size_t i = 1; i < d.fields.size(); ++i) {
    const auto& slot = m.FieldSlot(static_cast<int>(i));
    if (slot && !IsNull(*slot)) {
      if (Error e = CheckValue(d, d.fields[i], *slot)) return e;
    }
  }
  return Error();
}

// The SET list: one assignment per column, settled here so that both
// databases store the same result (a clear then a set writes the value; a
// value and a pending addition write their sum).
Result<std::vector<sql::Frag>> Assignments(const Mutation& m) {
  const EntityDesc& d = m.Desc();
  std::vector<sql::Frag> sets;
  bool pg = m.config().dialect() == driver::Dialect::Postgres;
  for (size_t i = 1; i < d.fields.size(); ++i) {
    const FieldDesc& f = d.fields[i];
    if (f.immutable) continue;
    int ii = static_cast<int>(i);
    const auto& slot = m.FieldSlot(ii);
    const auto& add = m.AddSlot(ii);
    const auto& app = m.AppendSlot(ii);
    std::string col = sql::Quote(f.name);
    sql::Frag s;
    if (slot) {
      Value v = *slot;
      if (add) {
        if (auto* a = std::get_if<int64_t>(&v)) *a += std::get<int64_t>(*add);
        if (auto* x = std::get_if<double>(&v)) *x += std::get<double>(*add);
      }
      if (app) {
        Json& j = std::get<Json>(v);
        if (!j.is_array()) j = Json::array();
        for (const auto& e : *app) j.push_back(e);
      }
      auto a = FieldArg(d, f, v);
      if (!a.ok()) return a.error();
      s.Raw(col + " = ").Arg(std::move(*a));
    } else if (add) {
      s.Raw(col + " = COALESCE(" + sql::Quote(d.table) + "." + col + ", 0) + ").Arg(ToArg(*add, f.kind));
    } else if (app) {
      if (pg) {
        s.Raw(col + " = COALESCE(" + sql::Quote(d.table) + "." + col + ", '[]'::jsonb) || ")
            .Arg(DumpJson(*app))
            .Raw("::jsonb");
      } else {
        s.Raw(col + " = json_insert(COALESCE(" + sql::Quote(d.table) + "." + col + ", '[]')");
        for (const auto& e : *app) s.Raw(", '$[#]', json(").Arg(DumpJson(e)).Raw(")");
        s.Raw(")");
      }
    } else if (m.ClearedAt(ii)) {
      s.Raw(col + " = NULL");
    } else {
      continue;
    }
    sets.push_back(std::move(s));
  }
  for (size_t e = 0; e < d.edges.size(); ++e) {
    const EdgeDesc& ed = d.edges[e];
    if (!ed.column_in_self || ed.field >= 0) continue;
    const auto& st = m.EdgeAt(static_cast<int>(e));
    sql::Frag s;
    if (st.unique_id) {
      s.Raw(sql::Quote(ed.column) + " = ").Arg(st.unique_id->String());
    } else if (st.cleared) {
      s.Raw(sql::Quote(ed.column) + " = NULL");
    } else {
      continue;
    }
    sets.push_back(std::move(s));
  }
  return sets;
}

sql::Frag UpdateStatement(const EntityDesc& d, const std::vector<sql::Frag>& sets, const sql::Selector& where) {
  sql::Frag f;
  f.Raw("UPDATE " + sql::Quote(d.table) + " SET ");
  for (size_t i = 0; i < sets.size(); ++i) {
    if (i) f.Raw(", ");
    f.Append(sets[i]);
  }
  if (!where.Condition().empty()) f.Raw(" WHERE ").Append(where.Condition());
  return f;
}

}  // namespace

Result<int64_t> UpdateBase::SaveMany(const Context& ctx) {
  ApplyUpdateDefaults(*m_);
  auto inner = [](const Context& c, Mutation& m) -> Result<std::any> {
    if (Error e = ValidateSet(m)) return e;
    const EntityDesc& d = m.Desc();
    const Config& cfg = m.config();
    auto sets = Assignments(m);
    if (!sets.ok()) return sets.error();
    sql::Selector where(cfg.dialect(), d.table);
    for (const auto& p : m.predicates()) p(where);
    if (Error e = where.Err()) return e;
    int64_t n = 0;
    bool edges = HasOtherTableEdgeOps(m);
    auto run = [&](const Config& x) -> Error {
      std::vector<Uuid> ids;
      if (edges) {
        sql::Selector sel = where;
        sel.Select({sel.C("id")});
        sql::Frag q = sel.Build();
        auto rs = x.driver->Query(c, sql::Finalize(x.dialect(), q.text), q.args);
        if (!rs.ok()) return rs.error();
        for (const auto& r : rs->rows) {
          auto v = FromCell(r[0], Kind::Uuid, JsonShape::None);
          if (v.ok()) ids.push_back(std::get<Uuid>(*v));
        }
      }
      if (!sets->empty()) {
        if (Error e = Exec(x, c, UpdateStatement(d, *sets, where), &n)) return e;
      }
      for (const Uuid& id : ids) {
        if (Error e = ApplyOtherTableEdges(x, c, m, id)) return e;
      }
      if (sets->empty()) n = static_cast<int64_t>(ids.size());
      return Error();
    };
    Error err = edges ? InTx(cfg, c, run) : run(cfg);
    if (err) return MaybeConstraint(err);
    m.set_done();
    return std::any(n);
  };
  auto res = WithHooks(ctx, *m_, hooks_, inner, false);
  if (!res.ok()) return res.error();
  return std::any_cast<int64_t>(*res);
}

Result<EntityPtr> UpdateBase::SaveOne(const Context& ctx) {
  ApplyUpdateDefaults(*m_);
  auto fields = fields_;
  auto inner = [fields](const Context& c, Mutation& m) -> Result<std::any> {
    if (Error e = ValidateSet(m)) return e;
    const EntityDesc& d = m.Desc();
    if (!m.ID()) {
      return MakeValidation("id", Errorf("ent: missing \"{}.id\" for update", d.name));
    }
    std::vector<std::string> cols;
    if (fields.empty()) {
      cols = d.columns;
    } else {
      cols.push_back("id");
      for (const auto& f : fields) {
        if (!d.ValidColumn(f)) return MakeValidation(f, Errorf("ent: invalid field {} for query", Quote(f)));
        if (f != "id") cols.push_back(f);
      }
    }
    const Config& cfg = m.config();
    auto sets = Assignments(m);
    if (!sets.ok()) return sets.error();
    Uuid id = *m.ID();
    EntityPtr rec = d.make();
    rec->set_config(cfg);
    auto run = [&](const Config& x) -> Error {
      sql::Selector where(x.dialect(), d.table);
      where.Where(sql::EQ(where, "id", id.String()));
      for (const auto& p : m.predicates()) p(where);
      if (Error e = where.Err()) return e;
      int64_t n = 0;
      if (!sets->empty()) {
        if (Error e = Exec(x, c, UpdateStatement(d, *sets, where), &n)) return e;
      }
      if ((n == 0 || sets->empty()) && !m.predicates().empty()) {
        sql::Selector chk = where;
        chk.Select({chk.C("id")});
        sql::Frag q = chk.Build();
        auto rs = x.driver->Query(c, sql::Finalize(x.dialect(), q.text), q.args);
        if (!rs.ok()) return rs.error();
        if (rs->rows.empty()) return MakeNotFound(d.label);
      }
      if (Error e = ApplyOtherTableEdges(x, c, m, id)) return e;
      sql::Selector sel(x.dialect(), d.table);
      std::vector<std::string> qcols;
      for (const auto& col : cols) qcols.push_back(sel.C(col));
      sel.Select(std::move(qcols));
      sel.Where(sql::EQ(sel, "id", id.String()));
      sql::Frag q = sel.Build();
      auto rs = x.driver->Query(c, sql::Finalize(x.dialect(), q.text), q.args);
      if (!rs.ok()) return rs.error();
      if (rs->rows.empty()) return MakeNotFound(d.label);
      return AssignRow(*rec, cols, rs->rows[0]);
    };
    Error err = InTx(cfg, c, run);
    if (err) return MaybeConstraint(err);
    m.set_done();
    return std::any(rec);
  };
  auto res = WithHooks(ctx, *m_, hooks_, inner, true);
  if (!res.ok()) return res.error();
  return std::any_cast<EntityPtr>(*res);
}

// ---- delete -----------------------------------------------------------------------

DeleteBase::DeleteBase(const EntityDesc& d, Config c, uint32_t op) : m_(d.make_mutation()) {
  *m_ = Mutation(d, c, op);
  hooks_ = c.HooksOf(d);
}

Result<int64_t> DeleteBase::ExecMany(const Context& ctx) {
  auto inner = [](const Context& c, Mutation& m) -> Result<std::any> {
    const EntityDesc& d = m.Desc();
    const Config& cfg = m.config();
    sql::Selector where(cfg.dialect(), d.table);
    for (const auto& p : m.predicates()) p(where);
    if (Error e = where.Err()) {
      m.set_done();
      return e;
    }
    sql::Frag f;
    f.Raw("DELETE FROM " + sql::Quote(d.table));
    if (!where.Condition().empty()) f.Raw(" WHERE ").Append(where.Condition());
    int64_t n = 0;
    Error err = Exec(cfg, c, f, &n);
    m.set_done();
    if (err) return MaybeConstraint(err);
    return std::any(n);
  };
  auto res = WithHooks(ctx, *m_, hooks_, inner, false);
  if (!res.ok()) return res.error();
  return std::any_cast<int64_t>(*res);
}

Error DeleteBase::ExecOne(const Context& ctx) {
  auto n = ExecMany(ctx);
  if (!n.ok()) return n.error();
  if (*n == 0) return MakeNotFound(m_->Desc().label);
  return Error();
}

Error MaybeConstraint(Error err) {
  if (!err) return err;
  if (err.As<ConstraintError>()) return err;
  if (auto* db = err.As<driver::DbError>(); db && db->constraint()) {
    return Error(std::make_shared<ConstraintError>(db->Message(), err));
  }
  return err;
}

}  // namespace nq::data
