/*
 * Translates the planner's predicates into node and edge predicates of the data layer. NodeWhere
 * and EdgeWhere walk a predicate tree, with Joined calling them again for the children, and turn
 * each leaf into a typed field comparison or a closure wrapped by Written. Such a closure runs
 * only once a selector exists, since the column's qualified name and the dialect come from it.
 * Arguments are matched to placeholders by position, so a fragment must add both in the same
 * order. ScanWhere puts the tests of a whole scan together, and a test with no rendering matches
 * nothing.
 */
#include "nqql/plan_sql.h"

#include "data/gen/consortium.h"
#include "data/gen/tenant.h"
#include "data/sql/builder.h"
#include "data/sql/dialect.h"
#include "nqql/sqlpath.h"

namespace nq::nqql::plan {
namespace gn = data::graphnode;
namespace ge = data::graphedge;
using data::sql::Frag;
using data::sql::Selector;

namespace {

const char* CmpText(Cmp c) {
  switch (c) {
    case Cmp::Eq: return " = ";
    case Cmp::Neq: return " != ";
    case Cmp::Gte: return " >= ";
    case Cmp::Lte: return " <= ";
    case Cmp::Lt: return " < ";
    case Cmp::Gt: return " > ";
  }
  return " = ";
}

// The condition that `render` writes for the selector it is applied to.
template <class P, class F>
P Written(F render) {
  // The closure outlives the function that makes it, so the render functions passed in hold copies
  // of the predicate, not references.
  return P{[render = std::move(render)](Selector& s) { s.Where(render(s)); }};
}

template <class F>
auto CompareField(const F& field, Cmp c, const typename F::Type& v) {
  // Used for times, where all six comparisons have a meaning; the overload of each field operator
  // is bound by the field's own value type.
  switch (c) {
    case Cmp::Eq: return field.EQ(v);
    case Cmp::Neq: return field.NEQ(v);
    case Cmp::Gte: return field.GTE(v);
    case Cmp::Lte: return field.LTE(v);
    case Cmp::Lt: return field.LT(v);
    case Cmp::Gt: return field.GT(v);
  }
  return field.EQ(v);
}

// Ids and verdicts are only told equal or not.
template <class F>
auto EqualField(const F& field, Cmp c, const typename F::Type& v) {
  // Anything but Neq is rendered as equality, which relies on the planner having refused orderings
  // on these columns.
  return c == Cmp::Neq ? field.NEQ(v) : field.EQ(v);
}

// Serves the text columns only. NodeWhere handles ids, verdicts and times before it gets here, so
// the default is not a way to support a new column: one added without a case would be compared as
// the id.
const char* NodeColumn(Column c) {
  switch (c) {
    case Column::TLP: return gn::FieldTLP;
    case Column::Note: return gn::FieldNote;
    case Column::Namespace: return gn::FieldNamespace;
    case Column::SemanticLabel: return gn::FieldSemanticLabel;
    default: return gn::FieldID;
  }
}

// The tests of properties, on a node's or an edge's properties column.
Frag PropertyTest(const Selector& s, const char* column, const Pred& p) {
  const data::sql::SqlDialect& d = data::sql::DialectOf(s.dialect());
  // The planner checked every segment; quoting a checked path cannot fail.
  const std::string e = JsonTextPath(s.C(column), p.path).value();
  Frag f;
  switch (p.kind) {
    case Pred::Kind::PropLike: return d.Like(e, p.negate, std::get<std::string>(p.value));
    case Pred::Kind::PropIn:
      // The property is read as text on either database, so that it can be compared with the
      // listed texts. The planner supplies two; an empty list would leave `IN ()`.
      f.Raw(d.AsText(e)).Raw(p.negate ? " NOT IN (" : " IN (");
      for (size_t i = 0; i < p.texts.size(); ++i) {
        if (i) f.Raw(", ");
        f.Arg(p.texts[i]);
      }
      f.Raw(")");
      return f;
    default: break;
  }
  switch (p.as) {
    // Both sides are converted, the placeholder included, because the number is bound as the text
    // of the query. The conversion has to wrap the `?`, so the fragment is written raw and the
    // value added separately below.
    case PropAs::Number: f.Raw(d.AsNumber(e)).Raw(CmpText(p.cmp)).Raw(d.AsNumber("?")); break;
    case PropAs::Text: f.Raw(d.AsText(e)).Raw(CmpText(p.cmp)).Raw("?"); break;
    case PropAs::Raw: f.Raw(e).Raw(CmpText(p.cmp)).Raw("?"); break;
  }
  // Each branch above writes exactly one placeholder, and this is its argument; a new branch must
  // do the same.
  f.args.push_back(std::get<std::string>(p.value));
  return f;
}

// The node's live edges of the direction (and type), counted.
Frag DegreeTest(const Selector& s, const Pred& p) {
  // The id belongs to the outer node row, which makes the count a subquery evaluated for that
  // node.
  const std::string id = s.C(gn::FieldID);
  const std::string edges = data::sql::Quote(ge::Table);
  const std::string in = edges + "." + data::sql::Quote(ge::ToNodeColumn) + " = " + id;
  const std::string out = edges + "." + data::sql::Quote(ge::FromNodeColumn) + " = " + id;
  Frag f;
  f.Raw("(SELECT COUNT(*) FROM " + edges + " WHERE ");
  switch (p.degree) {
    case DegreeOf::In: f.Raw(in); break;
    case DegreeOf::Out: f.Raw(out); break;
    // The parentheses keep the conditions added below applied to both directions, as AND binds
    // tighter than OR. An edge from a node to itself is one row and counts once: with one such
    // edge and two others going out, degree is 3, not 4.
    case DegreeOf::Both: f.Raw("(" + out + " OR " + in + ")"); break;
  }
  f.Raw(" AND NOT " + edges + "." + data::sql::Quote(ge::FieldArchived));
  if (!p.edge_type.empty()) f.Raw(" AND " + edges + "." + data::sql::Quote(ge::FieldTypeName) + " = ").Arg(p.edge_type);
  // The edge type was bound before this number, matching the order of their placeholders. COUNT
  // gives 0 rather than null for a node without edges, so `degree = 0` finds it.
  f.Raw(")").Raw(CmpText(p.cmp)).Arg(std::get<int64_t>(p.value));
  return f;
}

// All or Any over the children, each rendered by `each`.
template <class P>
P Joined(const Pred& p, P (*each)(const Pred&)) {
  std::vector<P> cs;
  for (const auto& c : p.children) cs.push_back(each(c));
  // Whatever is not All is joined by OR, so this must be called for the two joining kinds only.
  return p.kind == Pred::Kind::All ? data::AndOf(std::move(cs)) : data::OrOf(std::move(cs));
}

// A condition that is false for every row in either dialect; under an OR it leaves the decision to
// the other tests.
Frag Nothing() {
  Frag f;
  f.Raw("1 = 0");
  return f;
}

}  // namespace

gn::Pred NodeWhere(const Pred& p) {
  switch (p.kind) {
    case Pred::Kind::All:
    case Pred::Kind::Any: return Joined<gn::Pred>(p, NodeWhere);
    case Pred::Kind::ColumnCmp:
      switch (p.column) {
        // The std::get calls rely on the planner having stored the type that belongs to the
        // column; another type would throw.
        case Column::Id: return EqualField(gn::ID, p.cmp, std::get<Uuid>(p.value));
        case Column::Verdict: return EqualField(gn::VerdictField, p.cmp, gn::Verdict{std::get<std::string>(p.value)});
        case Column::FirstObserved: return CompareField(gn::FirstObserved, p.cmp, std::get<Time>(p.value));
        case Column::LastObserved: return CompareField(gn::LastObserved, p.cmp, std::get<Time>(p.value));
        default:
          return Written<gn::Pred>([p](const Selector& s) {
            Frag f;
            f.Raw(s.C(NodeColumn(p.column))).Raw(CmpText(p.cmp)).Arg(std::get<std::string>(p.value));
            return f;
          });
      }
    case Pred::Kind::ColumnLike:
      return Written<gn::Pred>([p](const Selector& s) {
        return data::sql::DialectOf(s.dialect()).Like(s.C(NodeColumn(p.column)), p.negate, std::get<std::string>(p.value));
      });
    case Pred::Kind::LabelsLike:
      return Written<gn::Pred>([p](const Selector& s) {
        const data::sql::SqlDialect& d = data::sql::DialectOf(s.dialect());
        return d.Like(d.JsonAsText(s.C(gn::FieldLabels)), p.negate, std::get<std::string>(p.value));
      });
    case Pred::Kind::PropCmp:
    case Pred::Kind::PropIn:
    case Pred::Kind::PropLike:
      return Written<gn::Pred>([p](const Selector& s) { return PropertyTest(s, gn::FieldProperties, p); });
    case Pred::Kind::Degree:
      return Written<gn::Pred>([p](const Selector& s) { return DegreeTest(s, p); });
    // Leaves the switch for the condition below that matches nothing.
    case Pred::Kind::Never: break;
  }
  return Written<gn::Pred>([](const Selector&) { return Nothing(); });
}

ge::Pred EdgeWhere(const Pred& p) {
  switch (p.kind) {
    case Pred::Kind::All:
    case Pred::Kind::Any: return Joined<ge::Pred>(p, EdgeWhere);
    case Pred::Kind::ColumnCmp:
      // The creation time is the one column tested on an edge. Any other column leaves the switch
      // and matches no edge, so an unexpected predicate narrows a query instead of widening it.
      if (p.column == Column::CreatedAt) return CompareField(ge::CreatedAt, p.cmp, std::get<Time>(p.value));
      break;
    case Pred::Kind::PropCmp:
    case Pred::Kind::PropIn:
    case Pred::Kind::PropLike:
      return Written<ge::Pred>([p](const Selector& s) { return PropertyTest(s, ge::FieldProperties, p); });
    default: break;
  }
  // The planner makes no other test of an edge.
  return Written<ge::Pred>([](const Selector&) { return Nothing(); });
}

gn::Pred NodeTypeWhere(const TypeTest& t) {
  // An indicator filter arrives with two names and becomes an IN list, or NOT IN when the type is
  // excluded.
  if (t.names.size() == 1) return t.include ? gn::TypeName.EQ(t.names[0]) : gn::TypeName.NEQ(t.names[0]);
  return t.include ? gn::TypeName.In(t.names) : gn::TypeName.NotIn(t.names);
}

ge::Pred EdgeTypeWhere(const TypeTest& t) {
  if (t.names.size() == 1) return t.include ? ge::TypeName.EQ(t.names[0]) : ge::TypeName.NEQ(t.names[0]);
  return t.include ? ge::TypeName.In(t.names) : ge::TypeName.NotIn(t.names);
}

gn::Pred OwnLiveNode(const Uuid& tenant) {
  // These rows are read by id: the id list is the key to search. SQLite,
  // which has no statistics of the table, would rather walk every row of
  // the tenant through one of the indexes that begin with the tenant's
  // column (a cost that grows with the tenant, not with the list); the
  // unary plus keeps that column out of its choice.
  return gn::And({gn::Pred{[tenant](Selector& s) {
                    Frag f;
                    // On other databases nothing is put before the column, and the comparison can
                    // use an index as usual.
                    f.Raw(s.dialect() == data::driver::Dialect::SQLite ? "+" : "")
                        .Raw(s.C(gn::OrgColumn))
                        .Raw(" = ")
                        .Arg(tenant.String());
                    s.Where(std::move(f));
                  }},
                  gn::Archived.EQ(false)});
}

ge::Pred OwnLiveEdge(const Uuid& tenant) {
  return ge::And({ge::Org.HasWith({data::tenant::ID(tenant)}), ge::Archived.EQ(false)});
}

gn::Pred ScanWhere(const NodeScan& scan, const Uuid& tenant, const std::vector<std::string>& tlps) {
  std::vector<gn::Pred> ps{gn::Archived.EQ(false), NodeTypeWhere(scan.type)};
  // A consortium replaces the tenant test instead of adding to it, so rows of other tenants can be
  // read; the TLP levels bound what is visible and must accompany it. They are not applied to a
  // tenant's own rows.
  if (scan.consortium) {
    ps.push_back(gn::Consortium.HasWith({data::consortium::ID(*scan.consortium)}));
    ps.push_back(gn::TLP.In(tlps));
  } else {
    ps.push_back(gn::Org.HasWith({data::tenant::ID(tenant)}));
  }
  // The conditions join as one predicate, so an `or` between them cannot reach past the tenant,
  // type or archive tests.
  if (scan.where) ps.push_back(NodeWhere(*scan.where));
  return gn::And(std::move(ps));
}

ge::Pred EdgeEndIn(bool from_end, std::vector<Uuid> ids) {
  return Written<ge::Pred>([from_end, ids = std::move(ids)](const Selector& s) {
    // The arguments are built anew on each rendering, from the ids the closure owns.
    data::sql::Args args;
    args.reserve(ids.size());
    for (const auto& id : ids) args.emplace_back(id.String());
    return data::sql::In(s, from_end ? ge::FromNodeColumn : ge::ToNodeColumn, args);
  });
}

}  // namespace nq::nqql::plan
