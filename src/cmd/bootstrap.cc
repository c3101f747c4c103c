#include "cmd/bootstrap.h"

#include "accounts/signin/password.h"
#include "obs/client_errors.h"
#include "cmd/startup.h"
#include "core/linelog.h"
#include "core/strings.h"
#include "core/uuid.h"
#include "data/errors.h"
#include "data/gen/role_assignment.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include <cstdio>
#include <vector>

namespace nq::cmd {
namespace {

constexpr int64_t kSessionLifetimeNs = int64_t{48} * 3600 * 1000000000;

}  // namespace

Result<std::shared_ptr<data::User>> CreateFirstAdmin(const Context& ctx, const data::Client& db, const ServeOptions& o,
                                                     const std::string& tenant_name, const std::string& username,
                                                     const std::string& password_hash) {
  auto begun = db.BeginTx(ctx);
  if (!begun.ok()) return Wrap(begun.error(), "could not ensure primary tenant: ");
  data::Tx& tx = **begun;
  auto fail = [&tx](Error e) -> Error {
    (void)tx.Rollback();
    return e;
  };
  // The serve lock is held: no other process makes this tenant meanwhile.
  std::shared_ptr<data::Tenant> tenant;
  if (auto found = tx.Tenant().Query().Where(data::tenant::Name(tenant_name)).Only(ctx); found.ok()) {
    tenant = *found;
  } else if (!data::IsNotFound(found.error())) {
    return fail(Wrap(found.error(), "could not ensure primary tenant: "));
  } else {
    auto created = tx.Tenant().Create().SetName(tenant_name).Save(ctx);
    if (!created.ok()) return fail(Wrap(created.error(), "could not ensure primary tenant: "));
    tenant = *created;
  }

  const bool platform = !o.platform_tenant.empty();
  auto admin = tx.User()
                   .Create()
                   .SetEmail(o.admin_email)
                   .SetPassword(password_hash)
                   .SetFirstName("")
                   .SetLastName("")
                   .SetCountryCode("US")
                   .SetUsername(username)
                   .SetRoleType(platform ? "admin" : "operator")
                   .SetOrgRole(platform ? "" : "org_admin")
                   .SetEnabled(true)
                   .SetSessionExpire(Time::Now().Add(kSessionLifetimeNs))
                   .SetTenantID(tenant->ID)
                   .Save(ctx);
  if (!admin.ok()) return fail(Wrap(admin.error(), "could not create initial user: "));

  auto grant = tx.RoleAssignment()
                   .Create()
                   .SetUserID((*admin)->ID)
                   .SetCreatedByID((*admin)->ID)
                   .SetScopeType("tenant")
                   .SetScopeID(tenant->ID)
                   .SetPermission("rwa")
                   .Save(ctx);
  if (!grant.ok()) return fail(Wrap(grant.error(), "could not create tenant role assignment: "));
  if (Error e = tx.Commit()) return Wrap(e, "could not create initial user: ");
  (*admin)->Unwrap();
  return *admin;
}

std::string RandomString(size_t n) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<unsigned char> raw(n);
  SecureRandom(raw.data(), raw.size());
  std::string out(n, ' ');
  for (size_t i = 0; i < n; ++i) out[i] = kAlphabet[raw[i] % 36];
  return out;
}

std::string FreshTenantName(const ServeOptions& o, const std::string& admin_username) {
  if (std::string t(strings::Trim(o.platform_tenant)); !t.empty()) return t;
  if (std::string t(strings::Trim(o.tenant_name)); !t.empty()) return t;
  if (!admin_username.empty() && admin_username != "admin") return admin_username;
  return "local";
}

void ReassertAdminPasswordFromFlag(const Context& ctx, const data::Client& db, const data::User& admin,
                                   const ServeOptions& o) {
  const std::string& flag = o.admin_password;
  if (flag.empty() || accounts::CheckPassword(admin.Password, flag)) return;
  auto hash = accounts::HashPassword(flag);
  if (!hash.ok()) linelog::Fatal("could not hash admin password for re-assert: {}", hash.error().Message());
  if (Error e = db.User().UpdateOneID(admin.ID).SetPassword(*hash).Exec(ctx)) {
    linelog::Fatal("could not re-assert admin password: {}", e.Message());
  }
  linelog::Info("[-] re-asserted admin password for {} from --admin-password flag", admin.Email);
}

BootstrapOutcome EnsureFirstAdmin(const Context& ctx, const data::Client& db, const ServeOptions& o) {
  const std::string email = o.admin_email;
  const std::string username = AdminUsername(email);
  const bool local = o.deployment == "local";
  BootstrapOutcome out;

  auto found = db.User().Query().Where(data::user::Email(email)).Only(ctx);
  if (found.ok()) {
    linelog::Debug("admin user already exists with email {}", email);
    std::shared_ptr<data::User> admin = *found;
    if (local && admin->RoleType == "admin") {
      // A local installation never keeps a cross-tenant administrator.
      auto demoted = db.User().UpdateOne(admin).SetRoleType("operator").SetOrgRole("org_admin").Save(ctx);
      if (!demoted.ok()) linelog::Fatal("could not demote local admin: {}", demoted.error().Message());
      admin = *demoted;
    }
    ReassertAdminPasswordFromFlag(ctx, db, *admin, o);
    out.admin = admin;
    return out;
  }
  linelog::Debug("error querying for admin user: {}", found.error().Message());
  if (!data::IsNotFound(found.error())) linelog::Fatal("{}", found.error().Message());

  std::string password = o.admin_password;
  const bool generated = password.empty();
  if (generated) {
    password = RandomString(10);
    obs::RegisterSecret(password);
  }
  auto hash = accounts::HashPassword(password);
  if (!hash.ok()) linelog::Fatal("could not create password hash: {}", hash.error().Message());

  // The tenant, the user and its grant are made together or not at all: a
  // start that fails leaves no tenant without its administrator behind.
  auto made = CreateFirstAdmin(ctx, db, o, FreshTenantName(o, username), username, *hash);
  if (!made.ok()) linelog::Fatal("{}", made.error().Message());

  out.admin_created = true;
  if (generated) out.generated_password = password;
  if (!local && generated) {
    // Shown once, on the console only; the banner shows it in the local deployment.
    std::printf("[+] The password for %s is %s\n", username.c_str(), password.c_str());
    std::fflush(stdout);
  }
  out.admin = *made;
  return out;
}

}  // namespace nq::cmd
