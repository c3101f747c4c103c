/*
 * Turns a Viewer or a search text into predicates that a query over graph nodes or edges can
 * carry. Edge access is built on node access, so a change to the node rule also changes which
 * edges are visible.
 */
#include "graph/visibility.h"

#include "core/strings.h"
#include "data/gen/consortium.h"
#include "data/gen/tenant.h"
#include "data/sql/builder.h"
#include "graph/tlp.h"

namespace nq::graph {
namespace gn = data::graphnode;
namespace ge = data::graphedge;

gn::Pred AnyNode() {
  // The callback leaves the selector untouched, so no condition is added.
  return gn::Pred{[](data::sql::Selector&) {}};
}

gn::Pred NodeAccessPredicate(const Viewer& v) {
  gn::Pred own = gn::Org.HasWith({data::tenant::ID(v.tenant)});
  // Without consortia the shared branch could match nothing, so it is left out.
  if (v.consortia.empty()) return own;
  // Clearance limits the shared branch only; own nodes are not filtered by TLP.
  return gn::Or({std::move(own), gn::And({gn::Consortium.HasWith({data::consortium::ID.In(v.consortia)}),
                                          gn::TLP.In(AllowedTLPs(v.clearance))})});
}

ge::Pred EdgeAccessPredicate(const Viewer& v) {
  ge::Pred own = ge::Org.HasWith({data::tenant::ID(v.tenant)});
  if (v.consortia.empty()) return own;
  return ge::Or({std::move(own),
                 ge::And({ge::Consortium.HasWith({data::consortium::ID.In(v.consortia)}),
                          ge::TLP.In(AllowedTLPs(v.clearance))}),
                 ge::And({ge::FromNode.HasWith({NodeAccessPredicate(v)}),
                          ge::ToNode.HasWith({NodeAccessPredicate(v)})})});
}

std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The backslash must be escaped too, or one typed by the user would escape the character after
    // it: 5%_a becomes 5\%\_a.
    if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
    out += ch;
  }
  return out;
}

gn::Pred SearchPredicate(std::string_view text) {
  const std::string trimmed(strings::Trim(text));
  if (trimmed.empty()) return AnyNode();
  const std::string pattern = "%" + strings::Lower(EscapeLike(trimmed)) + "%";
  gn::Pred in_properties{[pattern](data::sql::Selector& s) {
    data::sql::Frag f;
    // The column is lowered in SQL and the pattern in C++, so both sides compare in lower case.
    // ESCAPE names the backslash because not every database assumes one.
    f.Raw("LOWER(CAST(" + s.C(gn::FieldProperties) + " AS TEXT)) LIKE ").Arg(pattern).Raw(" ESCAPE '\\'");
    s.Where(std::move(f));
  }};
  return gn::Or({gn::SemanticLabel.ContainsFold(trimmed), gn::Note.ContainsFold(trimmed),
                 gn::TypeName.ContainsFold(trimmed), std::move(in_properties)});
}

}  // namespace nq::graph
