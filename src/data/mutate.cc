// The generic write path: defaults, the hook chain, checks, and the INSERT,
// UPDATE and DELETE statements of every entity.
#include "core/mutex.h"
#include "core/uuids.h"
#include "data/builders.h"
#include "data/client.h"
#include "data/codec.h"
#include "data/predicates.h"
#include "data/through.h"
#include "core/json.h"

#include <re2/re2.h>

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <shared_mutex>
#include <tuple>

namespace nq::data {

namespace {


// The validator runs first and the enum list is consulted only if it passed, so a value yields at
// most one error. A value whose type the validator does not expect passes: a Pattern or NotEmpty
// check looks at strings, NonNegative at int64 and double. CompileValidators must have run for d,
// because a Pattern check is skipped while re is null.
Error CheckValue(const EntityDesc& d, const FieldDesc& f, const Value& v) {
  Error inner;
  switch (f.validator) {
    case ValidatorKind::Pattern:
      // FullMatch demands that the whole string matches, so a pattern needs no anchors: [a-z]+
      // accepts "abc" and refuses "abc1".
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
      // Zero passes; only values below it are refused. At most one of the two get_if calls finds
      // something, as the value holds a single type.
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

// The fragment's text is still in the builder's neutral form and must go through Finalize for the
// dialect before the driver sees it. The affected count is written only on success, so a caller's
// variable keeps its earlier value when the statement fails.
Error Exec(const Config& c, const Context& ctx, const sql::Frag& f, int64_t* affected = nullptr) {
  auto r = c.driver->Exec(ctx, sql::Finalize(c.dialect(), f.text), f.args);
  if (!r.ok()) return r.error();
  if (affected) *affected = r->rows_affected;
  return Error();
}

// Runs `fn` inside a transaction of the configuration's driver: the running
// one for a transactional client, otherwise a new one committed at the end.
Error InTx(const Config& c, const Context& ctx, const std::function<Error(const Config&)>& fn) {
  // An already transactional driver means the caller owns commit and rollback: fn joins that
  // transaction, and an error is only passed up. Opening another one here would let this part
  // commit apart from the rest.
  if (dynamic_cast<TxDriver*>(c.driver.get())) return fn(c);
  auto tx = c.driver->BeginTx(ctx);
  if (!tx.ok()) return tx.error();
  // fn must do its work through the Config it is given, not the outer one, since only this copy
  // carries the transaction's driver. The caller's configuration stays as it was.
  Config inner = c;
  inner.driver = std::make_shared<TxDriver>(c.driver, *tx);
  Error e = fn(inner);
  // The error of fn is the one worth reporting, so the result of the rollback is dropped. On
  // success the commit's own error becomes the result, which means a caller may treat the work as
  // done only after InTx returns without one.
  if (e) {
    (void)(*tx)->Rollback();
    return e;
  }
  return (*tx)->Commit();
}

// Writes the ids between brackets with single spaces, so two ids come out as [a b] and no ids as
// []. It serves the message in LinkEdge.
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
  // No targets means nothing to link. Without this return the code below would build a VALUES list
  // or an IN list with no entries.
  if (targets.empty()) return Error();
  const EntityDesc& t = EntityAt(ed.target);
  if (ed.rel == Rel::M2M) {
    if (through::RecordOf(ed)) return through::Link(c, ctx, ed, id, targets);  // edge records: data/through.h
    sql::Frag f;
    f.Raw("INSERT INTO " + sql::Quote(ed.table) + " (" + sql::Quote(ed.join_self_col) + ", " +
          sql::Quote(ed.join_target_col) + ") VALUES ");
    for (size_t i = 0; i < targets.size(); ++i) {
      if (i) f.Raw(", ");
      f.Raw("(").Arg(id.String()).Raw(", ").Arg(targets[i].String()).Raw(")");
    }
    // A pair that is already linked is left alone, so linking the same target twice is no error.
    // This differs from the branch below, where a target can belong to one row only.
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
  // Rows already pointing at this id match too, so repeating a link still counts them as affected.
  // Without that half of the condition a second identical call would look like a conflict in the
  // count check below.
  f.Raw(") AND (" + sql::Quote(ed.column) + " IS NULL OR " + sql::Quote(ed.column) + " = ").Arg(id.String()).Raw(")");
  int64_t n = 0;
  if (Error e = Exec(c, ctx, f, &n)) return e;
  // Every target has to be matched by the UPDATE. With three targets of which one belongs to
  // another row, n is 2 and the call fails. The rows that did match have been changed by then, so
  // the caller has to run this in a transaction that rolls back, as the save paths do through
  // InTx.
  if (n < static_cast<int64_t>(targets.size())) {
    Error inner = Errorf("one of {} is already connected to a different {}", UuidList(targets), ed.column);
    return Error(std::make_shared<ConstraintError>(inner.Message(), inner));
  }
  return Error();
}

// A null `targets` removes every link of the row, while an empty list removes none. The two must
// not be confused: passing the address of an empty vector does nothing, passing nullptr detaches
// everything.
Error UnlinkEdge(const Config& c, const Context& ctx, const EdgeDesc& ed, Uuid id,
                 const std::vector<Uuid>* targets) {
  const EntityDesc& t = EntityAt(ed.target);
  sql::Frag f;
  if (ed.rel == Rel::M2M) {
    f.Raw("DELETE FROM " + sql::Quote(ed.table) + " WHERE " + sql::Quote(ed.join_self_col) + " = ").Arg(id.String());
    if (targets) {
      // The text built so far has no target condition yet, so running it for an empty list would
      // delete all links of the row. Returning here prevents that.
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
  // For an edge held in the target's table the rows stay and only their reference is set to NULL.
  // Matching on the column's present value keeps rows that belong to another owner out of reach,
  // even when their ids are in `targets`.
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

// Tells the save paths whether a write touches more than the entity's own table and so needs a
// transaction. It has to look at the same edges and the same state as ApplyOtherTableEdges; a
// change kind added there and not here would run without one.
bool HasOtherTableEdgeOps(const Mutation& m) {
  const EntityDesc& d = m.Desc();
  for (size_t e = 0; e < d.edges.size(); ++e) {
    const EdgeDesc& ed = d.edges[e];
    // Edges whose column is in the entity's own row are written by the INSERT or UPDATE itself.
    if (ed.column_in_self) continue;
    const auto& st = m.EdgeAt(static_cast<int>(e));
    if (st.cleared || !st.added.empty() || !st.removed.empty() || st.unique_id) return true;
  }
  return false;
}

// Must run after the entity's row exists, since the links refer to its id. The first failure stops
// the loop with earlier edges already changed, which is why callers reach this inside InTx
// whenever there is something to apply.
Error ApplyOtherTableEdges(const Config& c, const Context& ctx, const Mutation& m, Uuid id) {
  const EntityDesc& d = m.Desc();
  for (size_t e = 0; e < d.edges.size(); ++e) {
    const EdgeDesc& ed = d.edges[e];
    if (ed.column_in_self) continue;
    const auto& st = m.EdgeAt(static_cast<int>(e));
    // Old links go before new ones are made, so clearing and adding in one mutation replaces the
    // set: cleared with added {b} ends with b alone. In the other order the clear would also
    // remove b. A clear covers every link, which makes the removed list redundant in that case.
    if (st.cleared) {
      if (Error err = UnlinkEdge(c, ctx, ed, id, nullptr)) return err;
    } else if (!st.removed.empty()) {
      if (Error err = UnlinkEdge(c, ctx, ed, id, &st.removed)) return err;
    }
    // A to-one edge keeps its target in unique_id and a to-many edge in added; both are joined
    // into one list so that LinkEdge has a single form to handle. The list is a copy, and the
    // mutation stays unchanged for the hooks that run later.
    std::vector<Uuid> add = st.added;
    if (st.unique_id) add.push_back(*st.unique_id);
    if (Error err = LinkEdge(c, ctx, d, ed, id, add)) return err;
  }
  return Error();
}

}  // namespace

// Fills re for the Pattern fields and has to run before values of d are checked. The compiled
// expression is held by a shared pointer, so copies of the field description made afterwards share
// it.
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
    // The returned function has no result to carry an error, so a bad column name is recorded in
    // the selector and surfaces when its user asks for Err. Building the term goes on regardless.
    if (Error e = CheckColumn(s.table(), column)) s.AddError(MakeValidation(column, Wrap(e, "ent: ")));
    bool desc = false;
    int nulls = 0;
    // The terms are folded into one: a single desc among them is enough and nothing later undoes
    // it, while for nulls the last non-zero setting wins. Terms {desc} and {nulls = 2} together
    // give the column followed by DESC NULLS LAST.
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

// Runs over the whole chain before its first hook is called, so an empty hook fails the operation
// before any other hook has had an effect.
Error CheckHooks(const std::vector<Hook>& hooks) {
  for (const auto& h : hooks) {
    if (!h) return NewError("ent: uninitialized hook (forgotten import ent/runtime?)");
  }
  return Error();
}

// Returns how many hooks passed, which RunAfters needs. If hook 2 of 0..3 fails, the result is 2
// and err holds its error; hooks 0 and 1 passed, 2 and 3 did not. A hook without a before function
// counts as passed.
size_t RunBefores(const Context& ctx, Mutation& m, const std::vector<Hook>& hooks, Error& err) {
  m.MarkStarted();
  size_t k = 0;
  for (; k < hooks.size(); ++k) {
    if (hooks[k].before && (err = hooks[k].before(ctx, m))) break;
  }
  return k;
}

// Walks back from the last hook that passed, so the hook that failed, and those behind it, get no
// after call. Each after receives the error as the previous one left it and may replace it, which
// makes its return value, not its input, what the next one sees.
Error RunAfters(const Context& ctx, Mutation& m, const std::vector<Hook>& hooks, size_t passed, Error err) {
  for (size_t k = passed; k-- > 0;) {
    if (hooks[k].after) err = hooks[k].after(ctx, m, std::move(err));
  }
  return err;
}

// Wraps one operation in its hooks: befores in order, then `inner`, then afters in reverse. A
// failing before skips `inner`, yet the afters of the hooks already passed still run with that
// error. An error coming out of the afters takes the place of the result, even if `inner`
// succeeded and has written its rows.
Result<std::any> WithHooks(const Context& ctx, Mutation& m, const std::vector<Hook>& hooks,
                           const std::function<Result<std::any>(const Context&, Mutation&)>& inner) {
  if (Error e = CheckHooks(hooks)) return e;
  Error err;
  size_t passed = RunBefores(ctx, m, hooks, err);
  Result<std::any> res = err ? Result<std::any>(err) : inner(ctx, m);
  if (Error after = RunAfters(ctx, m, hooks, passed, res.ok() ? Error() : res.error())) return after;
  return res;
}

// Gives a fresh record from the descriptor's make_mutation its configuration
// and operation (it is otherwise what Mutation(d, c, op) builds), and lets a
// saved row's values move into its record.
class MutationAccess {
 public:
  static void Bind(Mutation& m, Config c, uint32_t op) {
    m.config_ = std::move(c);
    m.op_ = op;
  }
  // Hands out the slot itself for moving from, with no check of the index; callers loop over the
  // fields of the mutation's own descriptor.
  static std::optional<Value>& Slot(Mutation& m, int i) { return m.fields_[i]; }
};

// ---- create -------------------------------------------------------------------

CreateBase::CreateBase(const EntityDesc& d, Config c) : m_(d.make_mutation()) {
  // The hook chain has to be fetched before Bind below, which moves c away. The update and delete
  // constructors depend on the same order.
  hooks_ = c.HookChain(d);
  // make_mutation builds with an empty config; give it ours.
  MutationAccess::Bind(*m_, std::move(c), OpCreate);
}

// True only when neither the id slot nor field 0 is set. This must agree with the order of
// precedence in ApplyDefaults, because a bulk draws exactly as many random ids as this reports.
bool CreateBase::NeedsId() const { return !m_->ID() && !m_->FieldSlot(0); }

// Runs before the hooks, so they see the complete row and may still change it. A slot that is
// already filled is kept, even when it holds null. Field 0 is the id, which is why the loop starts
// at 1.
void CreateBase::ApplyDefaults(const Uuid* fresh_id) {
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
  // The id last: the mutation's id slot, else a fresh random one.
  Uuid id = m_->ID()            ? *m_->ID()
            : m_->FieldSlot(0) ? std::get<Uuid>(*m_->FieldSlot(0))
            : fresh_id         ? *fresh_id
                               : Uuid::New();
  // The id is held in two places, field 0 and the mutation's id slot, and both are set so that
  // readers of either agree. A hook may change one of them later; AddCreateRow brings them
  // together again.
  m_->SetFieldAt(0, Value{id});
  m_->SetID(id);
}

namespace {
Error CheckCreate(const Mutation& m);
}  // namespace

Error CreateBase::Check() const { return CheckCreate(*m_); }

namespace {
// Reports the first problem found, fields in declared order and then edges. It runs after the
// before hooks, so a required value supplied by a hook counts. Field 0 is left out, since
// ApplyDefaults has given it a value.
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
    // Null in an optional field is a legitimate value and skips the validators, which expect a
    // real one.
    if (slot && !IsNull(*slot)) {
      if (Error e = CheckValue(d, f, *slot)) return e;
    }
  }
  for (size_t e = 0; e < d.edges.size(); ++e) {
    const EdgeDesc& ed = d.edges[e];
    if (!ed.required || !ed.unique) continue;
    const auto& st = m_->EdgeAt(static_cast<int>(e));
    bool set = st.unique_id.has_value();
    // When the edge's column is also a declared field, the field's slot decides and unique_id is
    // not consulted, because that slot is what the INSERT writes.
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

// The values of the rows of an INSERT. Each row names its columns by position
// (the fields in order, then the entity's own foreign-key columns); the
// columns and the arguments of all rows sit in two lists, row after row.
struct InsertRows {
  std::vector<uint32_t> columns;
  driver::Args args;          // one per entry of `columns`
  // With a first row of three entries and a second of two, ends is {3, 5}: row 0 covers entries 0
  // to 2 and row 1 covers 3 and 4. Storing only ends is enough because each row begins where the
  // one before it stopped.
  std::vector<size_t> ends;  // where each row's entries end
  size_t size() const { return ends.size(); }
  size_t Begin(size_t r) const { return r ? ends[r - 1] : 0; }
  size_t End(size_t r) const { return ends[r]; }
};

// Adds the values of a checked row to `rows`.
Error AddInsertRow(const Mutation& m, InsertRows& rows) {
  const EntityDesc& d = m.Desc();
  const size_t start = rows.columns.size();
  for (size_t i = 0; i < d.fields.size(); ++i) {
    const auto& slot = m.FieldSlot(static_cast<int>(i));
    if (!slot) continue;
    const FieldDesc& f = d.fields[i];
    // Sealed fields are converted by FieldArg, which needs the descriptor and can fail; the others
    // take the plain conversion by kind.
    if (f.sealed) {
      auto a = FieldArg(d, f, *slot);
      if (!a.ok()) return a.error();
      rows.args.push_back(std::move(*a));
    } else {
      rows.args.push_back(ToArg(*slot, f.kind));
    }
    rows.columns.push_back(static_cast<uint32_t>(i));
  }
  for (size_t e = 0; e < d.edges.size(); ++e) {
    const EdgeDesc& ed = d.edges[e];
    // An edge bound to a declared field has had its value added by the loop above. Adding it here
    // as well would name the same column twice in the INSERT.
    if (!ed.column_in_self || ed.field >= 0) continue;
    const auto& st = m.EdgeAt(static_cast<int>(e));
    if (!st.unique_id) continue;
    // Foreign-key columns are numbered after the declared ones: with 6 columns, fk_index 1 becomes
    // position 7. InsertStatement and InsertText undo this by subtracting the number of columns.
    auto pos = static_cast<uint32_t>(d.columns.size() + ed.fk_index);
    // Two edges can share one foreign-key column. The first that is set supplies the value and the
    // rest are passed over, with the search limited to entries of the current row.
    if (std::find(rows.columns.begin() + start, rows.columns.end(), pos) != rows.columns.end()) continue;
    rows.columns.push_back(pos);
    rows.args.push_back(st.unique_id->String());
  }
  rows.ends.push_back(rows.columns.size());
  return Error();
}

// Fills the record of a written row from its mutation. With `take` the
// values move out of the mutation, which nothing reads afterwards.
void FillRecord(Mutation& m, EntityBase& rec, bool take) {
  const EntityDesc& d = m.Desc();
  for (size_t i = 0; i < d.fields.size(); ++i) {
    auto& slot = MutationAccess::Slot(m, static_cast<int>(i));
    // A slot that was never set leaves the record's field as the descriptor's make() created it.
    if (!slot) continue;
    if (take) {
      rec.SetField(static_cast<int>(i), std::move(*slot));
    } else {
      rec.SetField(static_cast<int>(i), *slot);
    }
  }
  for (size_t e = 0; e < d.edges.size(); ++e) {
    const EdgeDesc& ed = d.edges[e];
    if (!ed.column_in_self || ed.field >= 0) continue;
    const auto& st = m.EdgeAt(static_cast<int>(e));
    if (st.unique_id) rec.SetFk(ed.fk_index, *st.unique_id);
  }
}

Result<sql::Frag> ConflictClause(const EntityDesc& d, driver::Dialect dialect, const std::vector<std::string>& cols,
                                 const std::vector<ConflictOption>& opts);

// INSERT INTO t (cols) VALUES (...), (...) [ON CONFLICT ...] [RETURNING id]
// over rows [begin, end).
// The rows' values move into the statement.
Result<sql::Frag> InsertStatement(const EntityDesc& d, driver::Dialect dialect, InsertRows& rows, size_t begin,
                                  size_t end, const std::vector<ConflictOption>& conflict, bool returning) {
  // The columns any row sets, in declared order (fields, then foreign keys).
  const size_t ncols = d.columns.size() + d.fk_columns.size();
  // SIZE_MAX marks a column no row uses. The first pass marks the used ones, the second gives them
  // consecutive places: positions 0, 2 and 7 become places 0, 1 and 2. The range must hold at
  // least one row, as end - 1 is read.
  std::vector<size_t> slot(ncols, SIZE_MAX);
  for (size_t k = rows.Begin(begin); k < rows.End(end - 1); ++k) slot[rows.columns[k]] = 0;
  std::vector<std::string> cols;
  for (size_t i = 0; i < ncols; ++i) {
    if (slot[i] == SIZE_MAX) continue;
    slot[i] = cols.size();
    cols.push_back(i < d.columns.size() ? d.columns[i] : d.fk_columns[i - d.columns.size()]);
  }
  sql::Frag f;
  f.Raw("INSERT INTO " + sql::Quote(d.table) + " (");
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) f.Raw(", ");
    f.Raw(sql::Quote(cols[i]));
  }
  f.Raw(") VALUES ");
  f.args.reserve((end - begin) * cols.size());
  std::vector<driver::Cell*> cells(cols.size());
  for (size_t r = begin; r < end; ++r) {
    // The cells are reset for each row, so a column that only other rows set comes out as NULL
    // here and is not filled with the value of the row before.
    std::fill(cells.begin(), cells.end(), nullptr);
    for (size_t k = rows.Begin(r); k < rows.End(r); ++k) cells[slot[rows.columns[k]]] = &rows.args[k];
    f.Raw(r == begin ? "(" : ", (");
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i) f.Raw(", ");
      if (cells[i]) {
        // The value leaves `rows` for good, so a row can be put into one statement only.
        f.Arg(std::move(*cells[i]));
      } else {
        f.Raw("NULL");
      }
    }
    f.Raw(")");
  }
  if (!conflict.empty()) {
    auto clause = ConflictClause(d, dialect, cols, conflict);
    if (!clause.ok()) return clause.error();
    // The clause comes after all VALUES, and Append adds its arguments behind those of the rows.
    // Arguments are matched to their places by order, so the two sequences have to stay in step.
    f.Append(*clause);
  }
  if (returning) f.Raw(" RETURNING " + sql::Quote("id"));
  return f;
}

// The final text of a plain INSERT of `nrows` rows that all set the columns
// `cols` (ascending positions), as InsertStatement writes it. Texts are kept
// per entity and shape: most creates of an entity set the same columns, and
// bulks come in a few sizes.
std::string InsertText(const EntityDesc& d, driver::Dialect dialect, const uint32_t* cols, size_t ncols,
                       size_t nrows) {
  uint64_t mask = 0;
  // One bit per column position: columns 0, 1 and 3 give binary 1011, which is 11. The & 63 keeps
  // the shift in range for wide entities, whose masks could collide and which the next line
  // therefore keeps out of the cache.
  for (size_t i = 0; i < ncols; ++i) mask |= uint64_t{1} << (cols[i] & 63);
  // The mask says which columns are set but not in what order. Only ascending lists are kept, so
  // that equal masks always mean equal text; any other list is built afresh and never stored.
  const bool cacheable = d.columns.size() + d.fk_columns.size() <= 64 && std::is_sorted(cols, cols + ncols);
  using Key = std::tuple<const EntityDesc*, int, uint64_t, size_t>;
  static nq::SharedMutex mu;
  static std::map<Key, std::string> cache GUARDED_BY(mu);
  static size_t cached_bytes GUARDED_BY(mu) = 0;
  constexpr size_t kMaxCachedBytes = size_t{16} << 20;
  // The key holds the descriptor's address, so a descriptor must stay in place and unchanged for
  // as long as inserts use it.
  Key key{&d, static_cast<int>(dialect), mask, nrows};
  if (cacheable) {
    // Lookups share the lock and the text is built outside it. Two threads may therefore build the
    // same text at once, which costs time but gives equal results.
    nq::ReaderLock l(mu);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  std::string row = "(";
  for (size_t i = 0; i < ncols; ++i) row += i ? ", ?" : "?";
  row += ")";
  std::string text = "INSERT INTO " + sql::Quote(d.table) + " (";
  for (size_t i = 0; i < ncols; ++i) {
    if (i) text += ", ";
    uint32_t c = cols[i];
    text += sql::Quote(c < d.columns.size() ? d.columns[c] : d.fk_columns[c - d.columns.size()]);
  }
  text += ") VALUES ";
  text.reserve(text.size() + nrows * (row.size() + 2));
  for (size_t r = 0; r < nrows; ++r) {
    if (r) text += ", ";
    text += row;
  }
  text = sql::Finalize(dialect, text);
  if (cacheable) {
    nq::WriterLock l(mu);
    // Once the total would pass 16 MiB a new text is returned without being kept, and nothing is
    // evicted. The size is added only if emplace really inserted, so a text that another thread
    // stored first is not counted twice.
    if (cached_bytes + text.size() <= kMaxCachedBytes && cache.emplace(key, text).second) cached_bytes += text.size();
  }
  return text;
}

// Whether every row of `rows` sets the same columns, in ascending order.
bool SameColumns(const InsertRows& rows) {
  const size_t width = rows.End(0);
  if (!std::is_sorted(rows.columns.begin(), rows.columns.begin() + width)) return false;
  for (size_t r = 1; r < rows.size(); ++r) {
    if (rows.End(r) - rows.Begin(r) != width ||
        !std::equal(rows.columns.begin(), rows.columns.begin() + width, rows.columns.begin() + rows.Begin(r))) {
      return false;
    }
  }
  return true;
}

// The most bound parameters one statement may carry.
size_t MaxParams(driver::Dialect dialect) {
  return dialect == driver::Dialect::Postgres ? 65535 : 32766;
}

// Rows per INSERT so that no statement passes the database's parameter limit.
size_t RowsPerInsert(const EntityDesc& d, driver::Dialect dialect, const InsertRows& rows) {
  // Counts the columns used by any row, since a statement lists their union. Ten used columns
  // allow 65535 / 10 = 6553 rows on PostgreSQL and 32766 / 10 = 3276 on SQLite. Both max calls
  // guard the edges: no division by zero and never fewer than one row.
  std::vector<char> used(d.columns.size() + d.fk_columns.size(), 0);
  for (uint32_t c : rows.columns) used[c] = 1;
  size_t width = std::max<size_t>(1, std::count(used.begin(), used.end(), 1));
  return std::max<size_t>(1, MaxParams(dialect) / width);
}

// A statement ready to run: final text and arguments.
struct Statement {
  std::string text;
  driver::Args args;
};

// The INSERT statements of all rows, as few as the parameter limit allows, in
// row order. The rows' values move into them.
Result<std::vector<Statement>> BulkInsertStatements(const EntityDesc& d, driver::Dialect dialect, InsertRows& rows,
                                                    const std::vector<ConflictOption>& conflict) {
  const size_t n = rows.size();
  const size_t per = RowsPerInsert(d, dialect, rows);
  std::vector<Statement> out;
  // The quick path needs one shape for all rows, so that the arguments can be handed over in
  // blocks exactly as they lie in `rows`. A conflict clause or differing columns takes the general
  // path below.
  if (conflict.empty() && SameColumns(rows)) {
    const size_t width = rows.End(0);
    for (size_t at = 0; at < n; at += per) {
      size_t k = std::min(per, n - at);
      Statement s{InsertText(d, dialect, rows.columns.data(), width, k), {}};
      if (k == n) {
        s.args = std::move(rows.args);
      } else {
        // Each row has the same width, so row `at` starts at at * width. With 7000 rows of 10
        // columns on PostgreSQL, the first statement takes 6553 rows and the second the remaining
        // 447, starting at argument 65530.
        auto first = rows.args.begin() + static_cast<std::ptrdiff_t>(at * width);
        s.args.assign(std::make_move_iterator(first), std::make_move_iterator(first + k * width));
      }
      out.push_back(std::move(s));
    }
    return out;
  }
  for (size_t at = 0; at < n; at += per) {
    auto stmt = InsertStatement(d, dialect, rows, at, std::min(n, at + per), conflict, false);
    if (!stmt.ok()) return stmt.error();
    out.push_back(Statement{sql::Finalize(dialect, stmt->text), std::move(stmt->args)});
  }
  return out;
}

Result<Uuid> ReadId(const driver::Cell& c) {
  auto v = FromCell(c, Kind::Uuid, JsonShape::None);
  if (!v.ok()) return v.error();
  return std::get<Uuid>(*v);
}

// Fixes the id of a checked create and adds its values to `rows`.
Error AddCreateRow(Mutation& m, InsertRows& rows) {
  if (Error e = CheckCreate(m)) return e;
  // The id slot is the one hooks and SetID change.
  Uuid id = m.ID() ? *m.ID() : std::get<Uuid>(*m.FieldSlot(0));
  m.SetFieldAt(0, Value{id});
  m.SetID(id);
  return AddInsertRow(m, rows);
}

}  // namespace

// Defaults are applied first, then the hooks wrap the check, the INSERT and the edge links. The
// record is filled from the mutation, not read back from the database, so only the id can reflect
// what an upsert found in the table.
Result<EntityPtr> CreateBase::SaveBase(const Context& ctx) {
  ApplyDefaults();
  const auto& conflict = conflict_;
  auto inner = [&conflict](const Context& c, Mutation& m) -> Result<std::any> {
    InsertRows rows;
    if (Error e = AddCreateRow(m, rows)) return e;
    Uuid id = *m.ID();
    const EntityDesc& d = m.Desc();
    const Config& cfg = m.config();
    EntityPtr rec = d.make();
    rec->set_config(cfg);
    // The values are copied because the hooks' after functions still receive this mutation.
    FillRecord(m, *rec, false);
    bool upsert = !conflict.empty();
    Statement stmt;
    if (upsert) {
      // RETURNING is asked for because a conflict may update an existing row, whose id differs
      // from the new one. The edge links and the record must then use the id that comes back.
      auto f = InsertStatement(d, cfg.dialect(), rows, 0, 1, conflict, true);
      if (!f.ok()) return f.error();
      stmt = Statement{sql::Finalize(cfg.dialect(), f->text), std::move(f->args)};
    } else {
      stmt = Statement{InsertText(d, cfg.dialect(), rows.columns.data(), rows.columns.size(), 1),
                       std::move(rows.args)};
    }
    auto run = [&](const Config& x) -> Error {
      if (upsert) {
        // The id of the inserted or updated row; none when the conflict did nothing.
        auto rs = x.driver->Query(c, stmt.text, stmt.args);
        if (!rs.ok()) return rs.error();
        // With DoNothing and an existing row the database returns no row, and the save ends in
        // this error. ResolveWithIgnore avoids that: it performs an update that changes nothing,
        // so an id is returned.
        if (rs->rows.empty() || rs->rows[0].empty()) return NewError("sql: no rows in result set");
        auto got = ReadId(rs->rows[0][0]);
        if (!got.ok()) return got.error();
        id = *got;
      } else {
        auto r = x.driver->Exec(c, stmt.text, stmt.args);
        if (!r.ok()) return r.error();
      }
      return ApplyOtherTableEdges(x, c, m, id);
    };
    // A single INSERT is atomic by itself, so a transaction is opened only when link tables or
    // other entities' rows change with it.
    Error err = HasOtherTableEdgeOps(m) ? InTx(cfg, c, run) : run(cfg);
    if (err) return MaybeConstraint(err);
    rec->SetField(0, Value{id});
    m.SetID(id);
    m.set_done();
    return std::any(rec);
  };
  auto res = WithHooks(ctx, *m_, *hooks_, inner);
  if (!res.ok()) return res.error();
  return std::any_cast<EntityPtr>(*res);
}

CreateBulkBase::CreateBulkBase(const EntityDesc& d, Config c, std::vector<CreateBase*> builders, Error err)
    : desc_(&d), config_(std::move(c)), builders_(std::move(builders)), err_(std::move(err)) {}

// The rows share one set of INSERT statements, while each keeps its own mutation and hooks.
// Returning early for an empty bulk matters, as the helpers below read the first row without
// checking that it exists.
Result<std::vector<EntityPtr>> CreateBulkBase::SaveBase(const Context& ctx) {
  if (err_) return err_;
  if (builders_.empty()) return std::vector<EntityPtr>{};
  const size_t n = builders_.size();
  const EntityDesc* d = desc_;
  {
    // Rows without an id take theirs from one draw of the random source.
    size_t fresh = 0;
    // This count and the loop that hands out the ids must see the same answer from NeedsId.
    // Nothing touches the builders between the two, so next ends equal to fresh.
    for (auto* b : builders_) fresh += b->NeedsId();
    std::vector<Uuid> ids = NewUuids(fresh);
    size_t next = 0;
    for (auto* b : builders_) b->ApplyDefaults(b->NeedsId() ? &ids[next++] : nullptr);
  }
  std::vector<EntityPtr> recs(n);
  InsertRows rows;
  rows.ends.reserve(n);
  rows.columns.reserve(n * d->fields.size());
  rows.args.reserve(n * d->fields.size());

  // Writes every row, as few statements as the parameter limit allows with
  // the bulk's own conflict options (several run in one transaction, in row
  // order), then makes the rows' records.
  auto write = [&](const Context& c, bool take) -> Error {
    // The statements take the values out of `rows`, so write can run only once per save.
    auto stmts = BulkInsertStatements(*d, config_.dialect(), rows, conflict_);
    if (!stmts.ok()) return stmts.error();
    // More than one statement needs a transaction even without edges: if the second failed, the
    // rows of the first would otherwise remain.
    bool edges = stmts->size() > 1;
    for (auto* b : builders_) edges = edges || HasOtherTableEdgeOps(*b->m_);
    auto run = [&](const Config& x) -> Error {
      for (const auto& s : *stmts) {
        auto r = x.driver->Exec(c, s.text, s.args);
        if (!r.ok()) return r.error();
      }
      for (auto* b : builders_) {
        if (Error e = ApplyOtherTableEdges(x, c, *b->m_, *b->m_->ID())) return e;
      }
      return Error();
    };
    Error err = edges ? InTx(config_, c, run) : run(config_);
    if (err) return MaybeConstraint(err);
    for (size_t i = 0; i < n; ++i) {
      Mutation& m = *builders_[i]->m_;
      recs[i] = d->make();
      recs[i]->set_config(m.config());
      // Values are moved only if this builder is the sole owner of the mutation. Anyone else
      // holding it could still read it and would find emptied slots.
      FillRecord(m, *recs[i], take && builders_[i]->m_.use_count() == 1);
    }
    return Error();
  };

  // Row by row, each row's hooks act before it is checked; then every row is
  // written, and the hooks act after it, last row first: the order of hooks
  // wrapped one row inside the next, without nesting. The records may take
  // the saved values when no hook looks at the rows afterwards.
  bool afters = false;
  for (auto* b : builders_) {
    // All chains are checked before the first hook of any row runs, so an empty hook in the last
    // row cannot stop a bulk that is half way through its hooks.
    if (Error e = CheckHooks(*b->hooks_)) return e;
    for (const auto& h : *b->hooks_) afters = afters || static_cast<bool>(h.after);
  }
  std::vector<size_t> passed(n, 0);
  size_t started = 0;
  Error err;
  for (size_t i = 0; i < n && !err; ++i) {
    Mutation& m = *builders_[i]->m_;
    // Counted before the hooks run, so that the row that fails is included and its passed hooks
    // get their after call. If row 2 of 5 fails, started is 3, nothing is written, and the afters
    // run for rows 2, 1 and 0.
    started = i + 1;
    passed[i] = RunBefores(ctx, m, *builders_[i]->hooks_, err);
    if (!err) err = AddCreateRow(m, rows);
  }
  if (!err) err = write(ctx, consume_ && !afters);
  for (size_t i = started; i-- > 0;) {
    err = RunAfters(ctx, *builders_[i]->m_, *builders_[i]->hooks_, passed[i], std::move(err));
  }
  if (err) return err;
  for (auto* b : builders_) b->m_->set_done();
  return recs;
}

// ---- upserts --------------------------------------------------------------------

UpdateSet::UpdateSet(const EntityDesc& d, std::vector<std::string> columns)
    : desc_(&d), columns_(std::move(columns)) {}

// Keeps each column to a single assignment: a new one replaces the old in place and also cancels a
// pending NULL. SetNull does the reverse, so the last call for a column decides and the SET list
// never names a column twice.
UpdateSet& UpdateSet::Assign(const std::string& column, std::optional<Value> v, sql::Frag expr) {
  nulls_.erase(std::remove(nulls_.begin(), nulls_.end(), column), nulls_.end());
  for (auto& a : sets_) {
    if (a.column == column) {
      a.value = std::move(v);
      a.expr = std::move(expr);
      return *this;
    }
  }
  sets_.push_back(Assignment{column, std::move(v), std::move(expr)});
  return *this;
}

UpdateSet& UpdateSet::Set(const std::string& column, const Value& v) { return Assign(column, v, sql::Frag{}); }

// EXCLUDED is the database's name for the row that the INSERT proposed, so the existing row takes
// the new value.
UpdateSet& UpdateSet::SetExcluded(const std::string& column) {
  sql::Frag f;
  f.Raw("EXCLUDED." + sql::Quote(column));
  return Assign(column, std::nullopt, std::move(f));
}

// Assigns the column its own stored value. The row still counts as updated, which is what lets
// RETURNING give its id.
UpdateSet& UpdateSet::SetIgnore(const std::string& column) {
  sql::Frag f;
  f.Raw(sql::Quote(desc_->table) + "." + sql::Quote(column));
  return Assign(column, std::nullopt, std::move(f));
}

UpdateSet& UpdateSet::SetNull(const std::string& column) {
  sets_.erase(std::remove_if(sets_.begin(), sets_.end(), [&](const Assignment& a) { return a.column == column; }),
              sets_.end());
  if (std::find(nulls_.begin(), nulls_.end(), column) == nulls_.end()) nulls_.push_back(column);
  return *this;
}

// Builds on whatever the set already holds for the column. After Set to 5, Add of 3 leaves the
// value 8; after SetExcluded, the sum is formed by the database over the proposed value; after
// SetNull, the delta alone is written; with nothing before it, the delta is added to the stored
// value. NULL counts as zero in the database's sums.
UpdateSet& UpdateSet::Add(const std::string& column, const Value& delta) {
  int fi = desc_->FieldIndex(column);
  Kind k = fi >= 0 ? desc_->fields[fi].kind : Kind::Int64;
  sql::Frag f;
  for (const auto& a : sets_) {
    if (a.column != column) continue;
    if (a.value) {
      // A value given before: the sum is the new value.
      Value sum = *a.value;
      if (auto* x = std::get_if<int64_t>(&sum); x && std::holds_alternative<int64_t>(delta)) {
        *x += std::get<int64_t>(delta);
      } else if (auto* y = std::get_if<double>(&sum); y && std::holds_alternative<double>(delta)) {
        *y += std::get<double>(delta);
      } else {
        sum = delta;
      }
      // Assign changes the list being looped over, so the loop has to be left straight away; both
      // branches return.
      return Assign(column, sum, sql::Frag{});
    }
    f.Raw("COALESCE(").Append(a.expr).Raw(", 0) + ").Arg(ToArg(delta, k));
    return Assign(column, std::nullopt, std::move(f));
  }
  if (std::find(nulls_.begin(), nulls_.end(), column) != nulls_.end()) return Assign(column, delta, sql::Frag{});
  f.Raw("COALESCE(" + sql::Quote(desc_->table) + "." + sql::Quote(column) + ", 0) + ").Arg(ToArg(delta, k));
  return Assign(column, std::nullopt, std::move(f));
}

Result<sql::Frag> UpdateSet::Build() const {
  sql::Frag f;
  bool first = true;
  for (const auto& a : sets_) {
    if (!first) f.Raw(", ");
    first = false;
    f.Raw(sql::Quote(a.column) + " = ");
    if (!a.value) {
      f.Append(a.expr);
      continue;
    }
    // A plain value is converted here and not when it was set, so later changes by Assign or Add
    // work on the value itself. Conversion can fail, which is why Build returns a Result.
    int fi = desc_->FieldIndex(a.column);
    if (fi < 0) {
      f.Arg(ToArg(*a.value, Kind::Uuid));  // a foreign-key column
      continue;
    }
    auto arg = FieldArg(*desc_, desc_->fields[fi], *a.value);
    if (!arg.ok()) return arg.error();
    f.Arg(std::move(*arg));
  }
  for (const auto& c : nulls_) {
    if (!first) f.Raw(", ");
    first = false;
    f.Raw(sql::Quote(c) + " = NULL");
  }
  return f;
}

// A conflict target is either a column list or a constraint name. Each of the two options clears
// the other's setting, so the one given last applies.
ConflictOption ConflictColumns(std::vector<std::string> columns) {
  return [columns = std::move(columns)](ConflictSpec& s) {
    s.target_columns = columns;
    s.target_constraint.clear();
  };
}

ConflictOption ConflictConstraint(std::string name) {
  return [name = std::move(name)](ConflictSpec& s) {
    s.target_constraint = name;
    s.target_columns.clear();
  };
}

ConflictOption ConflictWhere(sql::Predicate p) {
  return [p = std::move(p)](ConflictSpec& s) { s.target_where = p; };
}

ConflictOption UpdateWhere(sql::Predicate p) {
  return [p = std::move(p)](ConflictSpec& s) { s.update_where = p; };
}

ConflictOption DoNothing() {
  return [](ConflictSpec& s) { s.do_nothing = true; };
}

ConflictOption ResolveWithIgnore() {
  return ResolveWith([](UpdateSet& u) {
    for (const auto& c : u.Columns()) u.SetIgnore(c);
  });
}

ConflictOption ResolveWithNewValues() {
  return ResolveWith([](UpdateSet& u) {
    for (const auto& c : u.Columns()) u.SetExcluded(c);
  });
}

// Meant to follow an option such as ResolveWithNewValues: the update functions run in the order
// given, and this one puts the id and the immutable fields back to their stored values.
// Foreign-key columns that are not fields have no index and keep what was assigned before.
ConflictOption ResolveKeepFixed() {
  return ResolveWith([](UpdateSet& u) {
    const EntityDesc& d = u.Desc();
    for (const auto& c : u.Columns()) {
      int fi = d.FieldIndex(c);
      if (fi == 0 || (fi > 0 && d.fields[fi].immutable)) u.SetIgnore(c);
    }
  });
}

ConflictOption ResolveWith(std::function<void(UpdateSet&)> fn) {
  return [fn = std::move(fn)](ConflictSpec& s) { s.update.push_back(fn); };
}

namespace {

Result<sql::Frag> ConflictClause(const EntityDesc& d, driver::Dialect dialect, const std::vector<std::string>& cols,
                                 const std::vector<ConflictOption>& opts) {
  ConflictSpec conflict;
  for (const auto& o : opts)
    if (o) o(conflict);
  // Runs a predicate against a throwaway selector on the entity's table and takes only its
  // condition. A predicate that meets an error records it there, so Err must be read before the
  // condition is used.
  auto condition = [&](const sql::Predicate& p) -> Result<sql::Frag> {
    sql::Selector s(dialect, d.table);
    p(s);
    if (Error e = s.Err()) return e;
    return s.Condition();
  };
  sql::Frag f;
  f.Raw(" ON CONFLICT");
  if (!conflict.target_constraint.empty()) {
    f.Raw(" ON CONSTRAINT " + sql::Quote(conflict.target_constraint));
  } else if (!conflict.target_columns.empty()) {
    f.Raw(" (");
    for (size_t i = 0; i < conflict.target_columns.size(); ++i) {
      if (i) f.Raw(", ");
      f.Raw(sql::Quote(conflict.target_columns[i]));
    }
    f.Raw(")");
  }
  if (conflict.target_where) {
    auto c = condition(*conflict.target_where);
    if (!c.ok()) return c.error();
    if (!c->empty()) f.Raw(" WHERE ").Append(*c);
  }
  // DoNothing takes precedence: update functions and the update condition are ignored when it is
  // given, wherever it appears among the options.
  if (conflict.do_nothing) return f.Raw(" DO NOTHING");
  UpdateSet set(d, cols);
  // All functions work on the same set, so a later one sees and can override what earlier ones
  // assigned. If they leave it empty there is no valid DO UPDATE to write, and the next line
  // reports that.
  for (const auto& fn : conflict.update) fn(set);
  if (set.empty()) return NewError("ent: missing action for the ON CONFLICT clause");
  auto assignments = set.Build();
  if (!assignments.ok()) return assignments.error();
  f.Raw(" DO UPDATE SET ").Append(*assignments);
  if (conflict.update_where) {
    auto c = condition(*conflict.update_where);
    if (!c.ok()) return c.error();
    if (!c->empty()) f.Raw(" WHERE ").Append(*c);
  }
  return f;
}

}  // namespace

// ---- update --------------------------------------------------------------------

UpdateBase::UpdateBase(const EntityDesc& d, Config c, uint32_t op) : m_(d.make_mutation()) {
  hooks_ = c.HookChain(d);
  MutationAccess::Bind(*m_, std::move(c), op);
}

namespace {

// Acts before the hooks and only on fields without a value, so a time set by the caller is kept
// and a hook can see or replace the default.
void ApplyUpdateDefaults(Mutation& m) {
  const EntityDesc& d = m.Desc();
  for (size_t i = 1; i < d.fields.size(); ++i) {
    if (d.fields[i].update_default_now && !m.FieldSlot(static_cast<int>(i))) {
      m.SetFieldAt(static_cast<int>(i), Value{Time::Now()});
    }
  }
}

// Checks just the values being set. A field left out is no error here, unlike in CheckCreate,
// because the stored row already has it.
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
    // Immutable fields are skipped without an error, whatever their slot holds.
    if (f.immutable) continue;
    int ii = static_cast<int>(i);
    const auto& slot = m.FieldSlot(ii);
    const auto& add = m.AddSlot(ii);
    const auto& app = m.AppendSlot(ii);
    std::string col = sql::Quote(f.name);
    sql::Frag s;
    // The branches are in order of precedence: a set value, with pending additions merged into it,
    // then an addition, an append, and last a clear. Setting 5 and adding 3 writes the value 8 and
    // does not read the stored one.
    if (slot) {
      Value v = *slot;
      if (add) {
        if (auto* a = std::get_if<int64_t>(&v)) *a += std::get<int64_t>(*add);
        if (auto* x = std::get_if<double>(&v)) *x += std::get<double>(*add);
      }
      if (app) {
        Json& j = std::get<Json>(v);
        // Appending to a JSON value that is no array, such as null, starts from an empty array,
        // much as the SQL branches below treat a stored NULL.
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
        // PostgreSQL's || joins two jsonb arrays, so all new elements travel as one argument.
        s.Raw(col + " = COALESCE(" + sql::Quote(d.table) + "." + col + ", '[]'::jsonb) || ")
            .Arg(DumpJson(*app))
            .Raw("::jsonb");
      } else {
        s.Raw(col + " = json_insert(COALESCE(" + sql::Quote(d.table) + "." + col + ", '[]')");
        // In SQLite the path $[#] means the position after the last element, so each pair appends
        // one element and their order is kept. The json() call makes the argument a JSON value;
        // without it the text would be stored as a string.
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

// Needs a non-empty `sets`, which both callers check, as SET with nothing after it is not valid
// SQL. An empty condition leaves out WHERE and so updates every row of the table.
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
      // The ids are read before the UPDATE because it may change the very columns the predicates
      // test. Selecting afterwards could miss rows that were just updated, and their edges would
      // be left as they were.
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
      // With only edge changes there is no UPDATE to count rows, so the number of rows selected
      // stands in for it.
      if (sets->empty()) n = static_cast<int64_t>(ids.size());
      return Error();
    };
    Error err = edges ? InTx(cfg, c, run) : run(cfg);
    if (err) return MaybeConstraint(err);
    m.set_done();
    return std::any(n);
  };
  auto res = WithHooks(ctx, *m_, *hooks_, inner);
  if (!res.ok()) return res.error();
  return std::any_cast<int64_t>(*res);
}

// Updates one row by id and reads it back within the same transaction, so the record shows what is
// stored, including sums and appends worked out by the database. Choosing fields limits what is
// read back, not what is written.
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
      cols.insert(cols.end(), d.fk_columns.begin(), d.fk_columns.end());
    } else {
      // The id is put first and skipped in the loop, so it is read exactly once whether or not the
      // caller listed it.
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
      // An UPDATE that changed a row proves that the predicates held. Otherwise they are tested by
      // a query, so that edge changes are not applied to a row that fails them; that case is
      // reported as not found.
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
      // Only the id is matched here, without the predicates, because the update may have made them
      // false. No row means that the id does not exist, and the error makes InTx undo any edge
      // changes made above.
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
  auto res = WithHooks(ctx, *m_, *hooks_, inner);
  if (!res.ok()) return res.error();
  return std::any_cast<EntityPtr>(*res);
}

// ---- delete -----------------------------------------------------------------------

DeleteBase::DeleteBase(const EntityDesc& d, Config c, uint32_t op) : m_(d.make_mutation()) {
  hooks_ = c.HookChain(d);
  MutationAccess::Bind(*m_, std::move(c), op);
}

// Deletes every row that satisfies the predicates, and all rows of the table when there are none.
// The mutation is marked done even if the delete fails, while the create and update paths mark it
// on success only.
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
  auto res = WithHooks(ctx, *m_, *hooks_, inner);
  if (!res.ok()) return res.error();
  return std::any_cast<int64_t>(*res);
}

// Turns a count of zero into a not-found error; otherwise it is the same delete, hooks included.
Error DeleteBase::ExecOne(const Context& ctx) {
  auto n = ExecMany(ctx);
  if (!n.ok()) return n.error();
  if (*n == 0) return MakeNotFound(m_->Desc().label);
  return Error();
}

// Gives callers one error type for broken constraints whether the database reported them or
// LinkEdge did. An error that is already a ConstraintError passes through unchanged, so it is not
// wrapped twice, and the database error stays attached as the cause.
Error MaybeConstraint(Error err) {
  if (!err) return err;
  if (err.As<ConstraintError>()) return err;
  if (auto* db = err.As<driver::DbError>(); db && db->constraint()) {
    return Error(std::make_shared<ConstraintError>(db->Message(), err));
  }
  return err;
}

}  // namespace nq::data
