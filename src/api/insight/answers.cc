/*
 * Builds the JSON of insights as seen by one viewing tenant, either as a full record or as a short
 * list row. Both forms get the contributor line from AttributionOf, which works on the tenant and
 * creator edges already loaded with the row, and both obey its redact flag. The full form then
 * blanks the author's personal fields on a copy, while the list row leaves the creator out.
 */
#include "api/insight/answers.h"

#include "data/gen/consortium.h"
#include "data/gen/insight.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "insight/attribution.h"

namespace nq::insight::rest {

namespace {

using OJson = nlohmann::ordered_json;

OJson AttributionJSON(const attribution::Attribution& a) {
  return {{"display", a.display}, {"tenant_slug", a.tenant_slug}, {"tenant_name", a.tenant_name}, {"external", a.external}};
}

// The attribution policy lives on the owning tenant, so without a loaded tenant edge there is no
// attribution and no redact flag. Callers must load that edge for hiding to take effect.
std::optional<attribution::Attribution> AttributionOf(const attribution::Key& key, const data::Insight& i,
                                                      const Uuid& viewer) {
  const data::Tenant* owner = i.Edges.Tenant.get();
  if (!owner) return std::nullopt;
  return attribution::Build(key, owner, i.Edges.Creator.get(), owner->AttributionPolicy, viewer);
}

// Leaves the key out when the text is empty, so a reader of list rows must treat a missing member
// as empty.
void PutIf(OJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

OJson ToResponse(const attribution::Key& key, const data::Insight& i, const Uuid& viewer,
                 const std::vector<LinkedEdge>& linked) {
  auto attr = AttributionOf(key, i, viewer);
  OJson j;
  if (attr && attr->redact && i.Edges.Creator) {
    // The author stays a record without the fields that name a person.
    data::Insight copy = i;
    // Copying the insight copies just the pointer to its creator. The user is cloned before its
    // fields are cleared, so other holders of the loaded row keep the full record.
    auto hidden = std::make_shared<data::User>(*i.Edges.Creator);
    hidden->Email.clear();
    hidden->Username.clear();
    hidden->FirstName.clear();
    hidden->LastName.clear();
    hidden->DisplayName.clear();
    copy.Edges.Creator = std::move(hidden);
    j = copy.ToJSON();
  } else {
    j = i.ToJSON();
  }
  j["form"] = i.Form;
  if (!linked.empty()) {
    OJson edges = OJson::array();
    for (const auto& e : linked) edges.push_back(ToJSON(e));
    j["linked_edges"] = std::move(edges);
  }
  if (attr) j["attribution"] = AttributionJSON(*attr);
  return j;
}

OJson ToListRow(const attribution::Key& key, const data::Insight& i, const Uuid& viewer) {
  OJson j;
  j["id"] = i.ID.String();
  j["created_at"] = i.CreatedAt.RFC3339();
  j["title"] = i.Title;
  PutIf(j, "summary", i.Summary);
  PutIf(j, "preview", Preview(i.Summary, i.Report));
  PutIf(j, "query", i.Query);
  j["tlp"] = i.TLP;
  PutIf(j, "report_type", i.ReportType);
  PutIf(j, "confidence_level", i.ConfidenceLevel);
  PutIf(j, "source", i.Source);
  PutIf(j, "tags", i.Tags);
  PutIf(j, "impact", i.Impact);
  PutIf(j, "insight_status", i.InsightStatus);
  PutIf(j, "public_slug", i.PublicSlug);
  PutIf(j, "forked_from_insight_ref", i.ForkedFromInsightRef);
  j["form"] = i.Form;
  auto attr = AttributionOf(key, i, viewer);
  OJson edges = OJson::object();
  if (const auto* t = i.Edges.Tenant.get()) edges["tenant"] = {{"id", t->ID.String()}, {"name", t->Name}};
  if (const auto* c = i.Edges.Consortium.get()) {
    edges["consortium"] = {{"id", c->ID.String()}, {"name", c->Name}, {"slug", c->Slug}};
  }
  // Attribution is computed before the edges because its flag decides here. A creator with neither
  // username nor email still appears, as an empty object.
  if (const auto* u = i.Edges.Creator.get(); u && !(attr && attr->redact)) {
    OJson creator = OJson::object();
    PutIf(creator, "username", u->Username);
    PutIf(creator, "email", u->Email);
    edges["creator"] = std::move(creator);
  }
  j["edges"] = std::move(edges);
  if (attr) j["attribution"] = AttributionJSON(*attr);
  return j;
}

OJson ToListRows(const attribution::Key& key, const std::vector<InsightPtr>& rows, const Uuid& viewer) {
  OJson out = OJson::array();
  for (const auto& i : rows) out.push_back(ToListRow(key, *i, viewer));
  return out;
}

}  // namespace nq::insight::rest
