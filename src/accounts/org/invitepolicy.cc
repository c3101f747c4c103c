#include "accounts/org/invitepolicy.h"

#include "core/strings.h"
#include "data/gen/user.h"

#include <memory>
#include <string>
#include <unordered_set>

namespace nq::accounts::invitepolicy {
namespace {

const std::unordered_set<std::string>& FreeProviders() {
  static const std::unordered_set<std::string> kSet = {
      "gmail.com",      "googlemail.com",                                          // Google Mail
      "yahoo.com",      "yahoo.co.uk",    "ymail.com",       "rocketmail.com",     // Yahoo
      "outlook.com",    "hotmail.com",    "live.com",        "msn.com",            // Microsoft
      "protonmail.com", "proton.me",      "protonmail.ch",   "pm.me",              // Proton
      "icloud.com",     "me.com",         "mac.com",                               // iCloud
      "aol.com",                                                                   // AOL
      "fastmail.com",                                                              // Fastmail
      "tutanota.com",                                                              // Tutanota
      "hey.com",                                                                   // HEY
      "zoho.com",                                                                  // Zoho
      "mail.com",                                                                  // Mail.com
      "gmx.com",        "gmx.de",                                                  // GMX
      "yandex.com",     "yandex.ru",                                               // Yandex
      "duck.com",                                                                  // DuckDuckGo
      "disroot.org",                                                               // Disroot
  };
  return kSet;
}

Error Refuse(bool forbidden, std::string field, std::string message) {
  return Error(std::make_shared<PolicyError>(forbidden, std::move(field), std::move(message)));
}

}  // namespace

std::string EmailDomain(std::string_view address) {
  auto at = address.find('@');
  if (at == std::string_view::npos) return std::string();
  return strings::Lower(address.substr(at + 1));
}

bool IsFreeEmailProvider(std::string_view domain) {
  if (domain.empty()) return false;
  return FreeProviders().count(strings::Lower(domain)) > 0;
}

Error ValidateInvitePolicy(const data::User* inviter, const std::string& email, const std::string& role_template) {
  if (!inviter) return Refuse(true, "", "no actor");
  if (email.empty()) return Refuse(false, "email", "invitee email is required");
  if (role_template != "admin" && role_template != "operator" && role_template != "researcher") {
    return Refuse(false, "role_template", "must be admin, operator, or researcher");
  }
  const bool admin = inviter->RoleType == "admin";
  const bool operator_admin = inviter->RoleType == "operator" && inviter->OrgRole == "org_admin";
  if (!admin && !operator_admin) return Refuse(true, "", "only admins and operator org_admins can invite members");
  if (admin) return Error();
  if (role_template == "operator") {
    const std::string own = EmailDomain(inviter->Email);
    if (own.empty()) return Refuse(false, "email", "cannot determine inviter email domain");
    if (IsFreeEmailProvider(own)) return Error();
    if (EmailDomain(email) == own) return Error();
    return Refuse(false, "email", "operators can only invite users from the same email domain");
  }
  return Refuse(true, "",
                "operators can only invite users as operators \u2014 only platform admins can invite researchers");
}

}  // namespace nq::accounts::invitepolicy
