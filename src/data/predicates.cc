/*
 * Builds sql::Predicate closures that each add one WHERE term to the selector they are later run
 * on. Arguments are converted when a predicate is made, while the selector, and with it the
 * dialect, comes in when it runs. Edge conditions mostly end in HasIn, which tests membership
 * through subqueries; NeighborsOf follows an edge the other way, from chosen rows to their
 * neighbours. The edge closures keep a reference to the EntityDesc, so it must outlive them.
 */
#include "data/predicates.h"

namespace nq::data::pred {

namespace {
std::string Text(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return "";
}
}  // namespace

namespace {
// A column equal to one value; HasEdgeWith recognises a match by id by it.
struct ColumnEQ {
  std::string col;
  driver::Cell arg;
  void operator()(sql::Selector& s) const { s.Where(sql::EQ(s, col, arg)); }
};

// Whether `column` of `table` is a foreign key to the ids of `target`.
bool IsKeyOf(const std::string& table, const std::string& column, const std::string& target) {
  // An unknown table or a column without a declared key gives false, which makes HasEdgeWith keep
  // its subquery.
  for (const auto& t : Tables()) {
    if (t.name != table) continue;
    for (const auto& fk : t.foreign_keys)
      if (fk.column == column && fk.ref_table == target && fk.ref_column == "id") return true;
  }
  return false;
}
}  // namespace

// Returns the named functor instead of a lambda, because HasEdgeWith looks for it with
// target<ColumnEQ>() and a lambda's type could not be named there.
sql::Predicate EQ(std::string col, Value v, Kind k) { return ColumnEQ{std::move(col), ToArg(v, k)}; }

// NAME becomes both the function defined here and the sql:: function it calls, so the two must
// keep the same name.
#define NQ_CMP(NAME)                                                 \
  sql::Predicate NAME(std::string col, Value v, Kind k) {            \
    return [col = std::move(col), a = ToArg(v, k)](sql::Selector& s) { \
      s.Where(sql::NAME(s, col, a));                                 \
    };                                                               \
  }
NQ_CMP(NEQ)
NQ_CMP(GT)
NQ_CMP(GTE)
NQ_CMP(LT)
NQ_CMP(LTE)
#undef NQ_CMP

#define NQ_TEXT(NAME)                                                    \
  sql::Predicate NAME(std::string col, Value v, Kind) {                  \
    return [col = std::move(col), t = Text(v)](sql::Selector& s) {       \
      s.Where(sql::NAME(s, col, t));                                     \
    };                                                                   \
  }
NQ_TEXT(Contains)
NQ_TEXT(HasPrefix)
NQ_TEXT(HasSuffix)
NQ_TEXT(EqualFold)
NQ_TEXT(ContainsFold)
#undef NQ_TEXT

sql::Predicate In(std::string col, std::vector<Value> vs, Kind k) {
  driver::Args args;
  for (const auto& v : vs) args.push_back(ToArg(v, k));
  return [col = std::move(col), args = std::move(args)](sql::Selector& s) { s.Where(sql::In(s, col, args)); };
}

sql::Predicate NotIn(std::string col, std::vector<Value> vs, Kind k) {
  driver::Args args;
  for (const auto& v : vs) args.push_back(ToArg(v, k));
  return [col = std::move(col), args = std::move(args)](sql::Selector& s) { s.Where(sql::NotIn(s, col, args)); };
}

sql::Predicate IsNil(std::string col) {
  return [col = std::move(col)](sql::Selector& s) { s.Where(sql::IsNull(s, col)); };
}
sql::Predicate NotNil(std::string col) {
  return [col = std::move(col)](sql::Selector& s) { s.Where(sql::NotNull(s, col)); };
}

sql::Predicate And(std::vector<sql::Predicate> ps) {
  return [ps = std::move(ps)](sql::Selector& s) { s.Where(sql::AndOf(s, ps)); };
}
sql::Predicate Or(std::vector<sql::Predicate> ps) {
  return [ps = std::move(ps)](sql::Selector& s) { s.Where(sql::OrOf(s, ps)); };
}
sql::Predicate Not(sql::Predicate p) {
  return [p = std::move(p)](sql::Selector& s) { s.Where(sql::NotOf(s, p)); };
}

namespace {

// The rows of this entity (selector `s`) that have a neighbour over edge e
// among the target rows that `target` selects.
sql::Frag HasIn(const EntityDesc& d, int e, sql::Selector& s, sql::Selector target) {
  const EdgeDesc& ed = d.edges[e];
  const EntityDesc& t = EntityAt(ed.target);
  sql::Frag f;
  // Two nested subqueries: id IN (SELECT self column FROM join table WHERE target column IN
  // (SELECT id FROM target ...)).
  if (ed.rel == Rel::M2M) {
    target.Select({target.C("id")});
    sql::Selector join(s.dialect(), ed.table);
    join.Select({join.C(ed.join_self_col)});
    join.Where(sql::InSub(join, ed.join_target_col, target));
    return sql::InSub(s, "id", join);
  }
  if (ed.column_in_self) {
    target.Select({target.C("id")});
    return sql::InSub(s, ed.column, target);
  }
  // The column sits in the target's table and points at this entity.
  (void)t;
  target.Select({target.C(ed.column)});
  // Nulls are kept out of the subquery for the sake of Not: in SQL, id NOT IN (1, NULL) is never
  // true, so one child without an owner would empty the negated result.
  target.Where(sql::NotNull(target, ed.column));
  return sql::InSub(s, "id", target);
}

}  // namespace

sql::Predicate HasEdge(const EntityDesc& d, int e) {
  return [&d, e](sql::Selector& s) {
    const EdgeDesc& ed = d.edges[e];
    if (ed.column_in_self) {
      // A set key is taken as proof of a neighbour, so the target table is not read.
      s.Where(sql::NotNull(s, ed.column));
      return;
    }
    const EntityDesc& t = EntityAt(ed.target);
    if (ed.rel == Rel::M2M) {
      sql::Selector join(s.dialect(), ed.table);
      join.Select({join.C(ed.join_self_col)});
      s.Where(sql::InSub(s, "id", join));
      return;
    }
    s.Where(HasIn(d, e, s, sql::Selector(s.dialect(), t.table)));
  };
}

sql::Predicate HasEdgeWith(const EntityDesc& d, int e, std::vector<sql::Predicate> ps) {
  // A neighbour named by its id over a key column of this table: the rows
  // whose key holds that id, since the foreign key only lets it name a row
  // that exists. The same rows without a subquery.
  const EdgeDesc& ed = d.edges[e];
  // Exactly one predicate qualifies. An EQ wrapped in And or Not is a lambda, not a ColumnEQ, and
  // goes through the subquery below.
  if (ps.size() == 1 && ed.column_in_self && ed.rel != Rel::M2M) {
    const auto* eq = ps[0].target<ColumnEQ>();
    if (eq && eq->col == "id" && IsKeyOf(d.table, ed.column, EntityAt(ed.target).table)) {
      return [col = ed.column, arg = eq->arg](sql::Selector& s) { s.Where(sql::EQ(s, col, arg)); };
    }
  }
  return [&d, e, ps = std::move(ps)](sql::Selector& s) {
    const EntityDesc& t = EntityAt(d.edges[e].target);
    sql::Selector target(s.dialect(), t.table);
    for (const auto& p : ps) p(target);
    // The target selector ends up inside a subquery, so its errors are handed to the outer
    // selector, where Err() can report them.
    for (const auto& err : target.errors()) s.AddError(err);
    s.Where(HasIn(d, e, s, std::move(target)));
  };
}

sql::Selector NeighborsOf(const EntityDesc& d, int e, const sql::Selector& from) {
  const EdgeDesc& ed = d.edges[e];
  const EntityDesc& t = EntityAt(ed.target);
  sql::Selector out(from.dialect(), t.table);
  // A copy, since the projection is replaced below and the caller's selector must stay as it is.
  sql::Selector src = from;
  if (ed.rel == Rel::M2M) {
    src.Select({src.C("id")}).ClearOrder();
    sql::Selector join(from.dialect(), ed.table);
    // The join columns swap roles compared with HasIn: the owner's column is filtered and the
    // target's column is selected.
    join.Select({join.C(ed.join_target_col)});
    join.Where(sql::InSub(join, ed.join_self_col, src));
    out.Where(sql::InSub(out, "id", join));
  } else if (ed.column_in_self) {
    src.Select({src.C(ed.column)}).ClearOrder();
    out.Where(sql::InSub(out, "id", src));
  } else {
    src.Select({src.C("id")}).ClearOrder();
    out.Where(sql::InSub(out, ed.column, src));
  }
  for (const auto& err : from.errors()) out.AddError(err);
  return out;
}

}  // namespace nq::data::pred
