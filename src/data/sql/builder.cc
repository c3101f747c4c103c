/*
 * Builds SQL text together with its bound arguments, so that values travel as "?" placeholders and
 * not inside the text. Predicates add conditions to a Selector through Where, the comparison
 * helpers produce the fragments for them, and AndOf, OrOf and NotOf run predicates on temporary
 * selectors to nest their conditions. Build then puts the clauses together in SQL order, and
 * Finalize numbers the placeholders for Postgres. Errors gather in the selector and are reported
 * by Err; Build does not look at them, so callers have to ask.
 */
#include "data/sql/builder.h"

#include "data/sql/dialect.h"

namespace nq::data::sql {

std::string Quote(std::string_view ident) {
  std::string out;
  out.reserve(ident.size() + 2);
  out.push_back('"');
  for (char c : ident) {
    // An embedded quote is doubled, so a"b becomes "a""b" and cannot end the identifier early.
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Needs the complete statement, since numbering starts at $1 on each call: "a = ? AND b = ?"
// becomes "a = $1 AND b = $2". Other dialects keep the question marks.
std::string Finalize(Dialect d, const std::string& text) {
  if (d != Dialect::Postgres) return text;
  std::string out;
  out.reserve(text.size() + 16);
  int n = 0;
  bool in_ident = false, in_str = false;
  for (char c : text) {
    // A doubled quote flips the state twice and so leaves it unchanged; a quote of the other kind
    // is ignored inside a quoted run.
    if (c == '"' && !in_str) in_ident = !in_ident;
    if (c == '\'' && !in_ident) in_str = !in_str;
    if (c == '?' && !in_ident && !in_str) {
      out += '$';
      out += std::to_string(++n);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The backslash is escaped too, or one in the input would act on the character after it. 5%_
    // becomes 5\%\_, which needs a matching ESCAPE clause.
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string Selector::C(std::string_view column) const { return Quote(table_) + "." + Quote(column); }

Selector& Selector::Where(Frag cond) {
  if (cond.empty()) return *this;
  if (where_.empty()) {
    where_ = std::move(cond);
  } else {
    Frag f;
    // Both sides get parentheses, so an OR inside either keeps its meaning. Adding a, b and c in
    // turn gives ((a) AND (b)) AND (c).
    f.Raw("(").Append(where_).Raw(") AND (").Append(cond).Raw(")");
    where_ = std::move(f);
  }
  return *this;
}

Error Selector::Err() const {
  if (errors_.empty()) return Error();
  if (errors_.size() == 1) return errors_[0];
  std::string msg;
  for (size_t i = 0; i < errors_.size(); ++i) {
    if (i) msg += "; ";
    msg += errors_[i].Message();
  }
  // The first error stays the wrapped one, while the text lists them all.
  return WrapWithText(errors_[0], msg);
}

Frag Selector::Build() const {
  Frag f;
  f.Raw("SELECT ");
  if (distinct_) f.Raw("DISTINCT ");
  if (columns_.empty()) {
    f.Raw("*");
  } else {
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (i) f.Raw(", ");
      // Columns, joins, grouping and ordering are inserted as they stand, so they must already be
      // quoted SQL.
      f.Raw(columns_[i]);
    }
  }
  // An assignment, which would discard arguments collected earlier; it has to precede the WHERE
  // fragment, whose placeholders come later in the text.
  f.args = select_args_;
  f.Raw(" FROM ").Raw(Quote(table_));
  for (const auto& j : joins_) f.Raw(" ").Raw(j);
  if (!where_.empty()) f.Raw(" WHERE ").Append(where_);
  if (!group_.empty()) {
    f.Raw(" GROUP BY ");
    for (size_t i = 0; i < group_.size(); ++i) {
      if (i) f.Raw(", ");
      f.Raw(group_[i]);
    }
  }
  if (!order_.empty()) {
    f.Raw(" ORDER BY ");
    for (size_t i = 0; i < order_.size(); ++i) {
      if (i) f.Raw(", ");
      f.Raw(order_[i]);
    }
  }
  if (limit_) f.Raw(" LIMIT ").Raw(std::to_string(*limit_));
  if (offset_) f.Raw(" OFFSET ").Raw(std::to_string(*offset_));
  return f;
}

namespace {
// The operator goes in verbatim and must bring its own blanks; only the value is bound.
Frag Cmp(const Selector& s, std::string_view col, const char* op, Cell v) {
  Frag f;
  f.Raw(s.C(col)).Raw(op).Arg(std::move(v));
  return f;
}
Frag InList(const Selector& s, std::string_view col, const Args& vs, bool negate) {
  Frag f;
  if (vs.empty()) {
    // IN () is not valid SQL: an empty IN matches nothing, NOT IN everything.
    f.Raw(negate ? "1=1" : "1=0");
    return f;
  }
  f.Raw(s.C(col)).Raw(negate ? " NOT IN (" : " IN (");
  for (size_t i = 0; i < vs.size(); ++i) {
    if (i) f.Raw(", ");
    f.Arg(vs[i]);
  }
  f.Raw(")");
  return f;
}
// Both sides folded by the same function on either database; folding leaves
// the pattern characters alone.
Frag FoldedLike(const Selector& s, std::string_view col, std::string pattern) {
  Frag f;
  f.Raw("nq_fold(").Raw(s.C(col)).Raw(") LIKE nq_fold(").Arg(std::move(pattern)).Raw(") ESCAPE '\\'");
  return f;
}
}  // namespace

Frag EQ(const Selector& s, std::string_view col, Cell v) { return Cmp(s, col, " = ", std::move(v)); }
// In SQL a NULL column is neither equal nor unequal to a value, so such rows do not match here.
Frag NEQ(const Selector& s, std::string_view col, Cell v) { return Cmp(s, col, " <> ", std::move(v)); }
Frag GT(const Selector& s, std::string_view col, Cell v) { return Cmp(s, col, " > ", std::move(v)); }
Frag GTE(const Selector& s, std::string_view col, Cell v) { return Cmp(s, col, " >= ", std::move(v)); }
Frag LT(const Selector& s, std::string_view col, Cell v) { return Cmp(s, col, " < ", std::move(v)); }
Frag LTE(const Selector& s, std::string_view col, Cell v) { return Cmp(s, col, " <= ", std::move(v)); }
Frag In(const Selector& s, std::string_view col, const Args& vs) { return InList(s, col, vs, false); }
Frag NotIn(const Selector& s, std::string_view col, const Args& vs) { return InList(s, col, vs, true); }
// Needed as a separate test because "= NULL" is never true in SQL.
Frag IsNull(const Selector& s, std::string_view col) {
  Frag f;
  f.Raw(s.C(col)).Raw(" IS NULL");
  return f;
}
Frag NotNull(const Selector& s, std::string_view col) {
  Frag f;
  f.Raw(s.C(col)).Raw(" IS NOT NULL");
  return f;
}

Frag Contains(const Selector& s, std::string_view col, const std::string& v) {
  return DialectOf(s.dialect()).Contains(s.C(col), v);
}
Frag HasPrefix(const Selector& s, std::string_view col, const std::string& v) {
  return DialectOf(s.dialect()).HasPrefix(s.C(col), v);
}
Frag HasSuffix(const Selector& s, std::string_view col, const std::string& v) {
  return DialectOf(s.dialect()).HasSuffix(s.C(col), v);
}
Frag EqualFold(const Selector& s, std::string_view col, const std::string& v) {
  Frag f;
  // A plain comparison, so % and _ in the value are ordinary characters and need no escaping.
  f.Raw("nq_fold(").Raw(s.C(col)).Raw(") = nq_fold(").Arg(v).Raw(")");
  return f;
}
Frag ContainsFold(const Selector& s, std::string_view col, const std::string& v) {
  // Only the outer signs act as wildcards: 5% becomes the pattern %5\%%.
  return FoldedLike(s, col, "%" + EscapeLike(v) + "%");
}

Frag InSub(const Selector& s, std::string_view col, const Selector& sub) {
  Frag f;
  // The subquery keeps its "?" marks, so Finalize numbers them along with those of the outer
  // statement. It should select a single column.
  f.Raw(s.C(col)).Raw(" IN (").Append(sub.Build()).Raw(")");
  return f;
}

namespace {
// Two conditions joined by OR give ((a) OR (b)), a single one gives (a), and none gives an empty
// fragment, which Where ignores.
Frag Combine(const Selector& s, const std::vector<Predicate>& ps, const char* op, Selector* errs) {
  Frag f;
  int n = 0;
  for (const auto& p : ps) {
    // A fresh selector on the same table keeps each predicate's conditions apart from those
    // already in s.
    Selector tmp(s.dialect(), s.table());
    p(tmp);
    for (const auto& e : tmp.errors()) errs->AddError(e);
    if (tmp.Condition().empty()) continue;
    if (n++) f.Raw(op);
    f.Raw("(").Append(tmp.Condition()).Raw(")");
  }
  if (n > 1) {
    Frag g;
    g.Raw("(").Append(f).Raw(")");
    return g;
  }
  return f;
}
}  // namespace

Frag AndOf(const Selector& s, const std::vector<Predicate>& ps) {
  return Combine(s, ps, " AND ", const_cast<Selector*>(&s));
}
Frag OrOf(const Selector& s, const std::vector<Predicate>& ps) {
  return Combine(s, ps, " OR ", const_cast<Selector*>(&s));
}
Frag NotOf(const Selector& s, const Predicate& p) {
  Selector tmp(s.dialect(), s.table());
  p(tmp);
  for (const auto& e : tmp.errors()) const_cast<Selector&>(s).AddError(e);
  Frag f;
  if (tmp.Condition().empty()) {
    // A predicate without conditions accepts every row, so its negation must match none; an empty
    // fragment would match all.
    f.Raw("NOT (1=1)");
    return f;
  }
  f.Raw("NOT (").Append(tmp.Condition()).Raw(")");
  return f;
}

}  // namespace nq::data::sql
