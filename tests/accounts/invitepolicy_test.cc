// Who may invite whom: the rule's whole table, checked in the order its
// checks run (inviter, e-mail, template, rights, domain).
#include "accounts/org/invitepolicy.h"
#include "data/gen/user.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nq::accounts::invitepolicy {
namespace {

// Sets just the three fields the cases vary. The rest of the record keeps its defaults, so a
// case's outcome can come only from role type, organization role or e-mail.
data::User Inviter(std::string role_type, std::string org_role, std::string email) {
  data::User u;
  u.RoleType = std::move(role_type);
  u.OrgRole = std::move(org_role);
  u.Email = std::move(email);
  return u;
}

TEST(InvitePolicy, TheRuleInOrder) {
  const data::User admin = Inviter("admin", "", "root@platform.example");
  const data::User org_admin = Inviter("operator", "org_admin", "lead@Corp.Example");
  // A free provider's domain says nothing about an organization, so this inviter skips the
  // same-domain rule. Even an invitee address with no @ passes.
  const data::User free_mail = Inviter("operator", "org_admin", "lead@GMail.com");
  // Without an @ there is no domain to compare, and an empty domain does not count as a free
  // provider, so the outcome is an error rather than the exemption above.
  const data::User no_domain = Inviter("operator", "org_admin", "lead");
  const data::User operator_only = Inviter("operator", "", "op@corp.example");
  const data::User researcher = Inviter("researcher", "", "r@corp.example");
  const std::string same_domain = "email: operators can only invite users from the same email domain";
  const std::string not_allowed = "only admins and operator org_admins can invite members";
  const std::string operators_only =
      "operators can only invite users as operators \u2014 only platform admins can invite researchers";
  // Some rows hold two faults at once, and the text they expect shows which check comes first. The
  // admin with an empty e-mail and template "bogus" gets the e-mail error, and the inviter without
  // a domain who asks for "admin" gets the rights error.
  struct Case {
    const data::User* inviter;
    std::string email, role_template;
    std::optional<bool> forbidden;  // none: allowed
    std::string text;
  } cases[] = {
      {nullptr, "", "", true, "no actor"},
      {&admin, "", "bogus", false, "email: invitee email is required"},
      {&researcher, "x@corp.example", "bogus", false, "role_template: must be admin, operator, or researcher"},
      {&admin, "x@corp.example", "Operator", false, "role_template: must be admin, operator, or researcher"},
      {&admin, "x@corp.example", "team_member", false, "role_template: must be admin, operator, or researcher"},
      {&operator_only, "x@corp.example", "operator", true, not_allowed},
      {&researcher, "x@corp.example", "researcher", true, not_allowed},
      {&admin, "anyone@elsewhere.example", "admin", std::nullopt, ""},
      {&admin, "no-at-sign", "researcher", std::nullopt, ""},
      {&org_admin, "new@corp.example", "operator", std::nullopt, ""},
      {&org_admin, "new@sub.corp.example", "operator", false, same_domain},
      {&org_admin, "new@elsewhere.example", "operator", false, same_domain},
      {&org_admin, "no-at-sign", "operator", false, same_domain},
      {&org_admin, "new@corp.example", "admin", true, operators_only},
      {&org_admin, "new@corp.example", "researcher", true, operators_only},
      {&free_mail, "no-at-sign", "operator", std::nullopt, ""},
      {&free_mail, "x@elsewhere.example", "operator", std::nullopt, ""},
      {&no_domain, "x@corp.example", "operator", false, "email: cannot determine inviter email domain"},
      {&no_domain, "x@corp.example", "admin", true, operators_only},
  };
  for (const Case& tc : cases) {
    // Names the row in a failure by its e-mail and template, as the loop has no other label.
    SCOPED_TRACE(tc.email + " as " + tc.role_template);
    Error e = ValidateInvitePolicy(tc.inviter, tc.email, tc.role_template);
    if (!tc.forbidden) {
      EXPECT_FALSE(e) << e.Message();
      continue;
    }
    // The ASSERT forms leave the whole test, so after a failure here the remaining rows do not
    // run.
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), tc.text);
    // The cast yields null for an error of another type. forbidden() tells a caller without the
    // right (true) from unusable input (false).
    const auto* p = e.As<PolicyError>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->forbidden(), *tc.forbidden);
  }
}

TEST(InvitePolicy, FreeProvidersAndDomains) {
  EXPECT_TRUE(IsFreeEmailProvider("GMAIL.com"));
  EXPECT_TRUE(IsFreeEmailProvider("proton.me"));
  EXPECT_FALSE(IsFreeEmailProvider(""));
  EXPECT_FALSE(IsFreeEmailProvider("corp.example"));
  EXPECT_EQ(EmailDomain("a@B.Example@c"), "b.example@c");
  EXPECT_EQ(EmailDomain("no-at-sign"), "");
}

}  // namespace
}  // namespace nq::accounts::invitepolicy
