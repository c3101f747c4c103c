/*
 * Builds the predicates that the insight readers pass to their queries; nothing here runs a query.
 */
#include "insight/query.h"

#include "core/strings.h"
#include "data/gen/consortium.h"
#include "data/gen/tenant.h"

namespace nq::insight {

ins::Pred OwnedBy(const Uuid& tenant) { return ins::Tenant.HasWith({data::tenant::ID(tenant)}); }

// Both entries must hold, so the level check binds a reader's own insights too: without "red"
// among the levels, an own red insight stays hidden.
std::vector<ins::Pred> Visible(const Reader& r) {
  ins::Pred seen = OwnedBy(r.tenant);
  if (!r.consortia.empty()) {
    // A TLP:RED insight stays with its own organisation, whatever consortium
    // its link names: other members never read it.
    seen = ins::Or({std::move(seen), ins::And({ins::Consortium.HasWith({data::consortium::ID.In(r.consortia)}),
                                               ins::TLP.NEQ(kTLPRed)})});
  }
  std::vector<ins::Pred> out;
  out.push_back(std::move(seen));
  out.push_back(ins::TLP.In(r.levels));
  return out;
}

std::vector<ins::Pred> FilterPredicates(const Filter& f, const Uuid& tenant, std::string_view skip) {
  std::vector<ins::Pred> out;
  if (!f.tlp.empty() && skip != "tlp") out.push_back(ins::TLP.EQ(f.tlp));
  if (!f.form.empty() && skip != "form") out.push_back(ins::Form.EQ(f.form));
  if (skip != "source") {
    if (f.source == "mine") out.push_back(OwnedBy(tenant));
    // An insight with no tenant is neither "mine" nor "shared"; another source value adds no
    // condition.
    if (f.source == "shared") out.push_back(ins::And({ins::Tenant.Has(), ins::Not(OwnedBy(tenant))}));
  }
  // Trimmed first, so a search of blanks filters nothing.
  const std::string q(strings::Trim(f.q));
  if (!q.empty()) out.push_back(ins::Or({ins::Title.ContainsFold(q), ins::Summary.ContainsFold(q)}));
  return out;
}

}  // namespace nq::insight
