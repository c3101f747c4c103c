/*
 * Builds the JSON answers for bounties and for submissions to them. Each answer starts from the
 * record's own fields with its edges emptied, then adds back chosen edges in a reduced form. The
 * attribution rules decide, for the given viewer, whether a person's names are shown or only their
 * id. Nothing is loaded here, so an edge that the record does not carry is left out of the answer.
 */
#include "api/bounty/answers.h"

#include "data/gen/bounty.h"
#include "data/gen/bounty_response.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "insight/attribution.h"

namespace nq::bountyroutes {

OJson TenantEdge(const data::Tenant& t) { return OJson{{"id", t.ID.String()}, {"name", t.Name}}; }

OJson UserEdge(const data::User& u, bool redact) {
  OJson j{{"id", u.ID.String()}};
  // A redacted user keeps the id and loses every name. Without redaction an empty name is left
  // out, so clients must expect missing keys and not empty strings.
  if (redact) return j;
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  text("username", u.Username);
  text("first_name", u.FirstName);
  text("last_name", u.LastName);
  text("display_name", u.DisplayName);
  return j;
}

namespace {

// The record's own fields, its edges left for the caller to write.
OJson Fields(const data::EntityBase& e) {
  OJson j = e.ToJson();
  // Replaces whatever the record wrote for its edges, so a loaded relation reaches the client only
  // if a caller adds it on purpose.
  j["edges"] = OJson::object();
  return j;
}

attribution::Attribution AttributionOf(const attribution::Key* key, const data::Tenant* owner,
                                       const data::User* author, const Uuid& viewer) {
  // Stands in when no key is given. It is static, so one default key serves every call.
  static const attribution::Key none;
  return attribution::Build(key ? *key : none, owner, author, owner ? owner->AttributionPolicy : "", viewer);
}

}  // namespace

OJson BountyAnswer(const attribution::Key* key, const data::Bounty& b, const Uuid& viewer) {
  OJson j = Fields(b);
  OJson edges = OJson::object();
  const data::Tenant* owner = b.Edges.Tenant.get();
  const data::User* creator = b.Edges.Creator.get();
  // Stays at its defaults without an owner; the attribution block below is then left out as well.
  attribution::Attribution a;
  if (owner) a = AttributionOf(key, owner, creator, viewer);
  if (owner) edges["tenant"] = TenantEdge(*owner);
  if (creator) edges["creator"] = UserEdge(*creator, owner && a.redact);
  // Responses carry their own fields with empty edges, and the key is absent when there are none.
  if (!b.Edges.Responses.empty()) {
    OJson rs = OJson::array();
    for (const auto& r : b.Edges.Responses) rs.push_back(Fields(*r));
    edges["responses"] = std::move(rs);
  }
  j["edges"] = std::move(edges);
  if (owner) {
    j["attribution"] = OJson{{"display", a.display},
                             {"tenant_slug", a.tenant_slug},
                             {"tenant_name", a.tenant_name},
                             {"external", a.external}};
  }
  return j;
}

OJson SubmissionAnswer(const attribution::Key* key, const data::BountyResponse& s, const Uuid& viewer) {
  OJson j = Fields(s);
  OJson edges = OJson::object();
  if (s.Edges.Bounty) edges["bounty"] = Fields(*s.Edges.Bounty);
  if (const data::User* u = s.Edges.User.get()) {
    const data::Tenant* home = u->Edges.Tenant.get();
    // Judged by the submitter's own tenant and its policy, not by the tenant that owns the bounty.
    const bool redact = AttributionOf(key, home, u, viewer).redact;
    edges["user"] = UserEdge(*u, redact);
    // The payout needs the winner's payout account: its onboarding state,
    // never the account itself.
    if (!redact && s.Status == "accepted") {
      // No account id gives "none", an id that is not ready yet gives "started", and one that is
      // ready gives "ready".
      edges["user"]["payout_onboarding"] =
          u->StripeAccountID.empty() ? "none" : (u->StripeAccountReady ? "ready" : "started");
    }
  }
  j["edges"] = std::move(edges);
  return j;
}

}  // namespace nq::bountyroutes
