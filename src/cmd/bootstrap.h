// The first administrator of an installation: made once per database by the
// serve bootstrap, found by e-mail on every later start.
#pragma once

#include "cmd/serve_steps.h"
#include "core/context.h"
#include "core/serve_options.h"
#include "data/client.h"

#include <memory>
#include <string>

namespace nq::data {
class User;
}

namespace nq::cmd {

// n characters from "abcdefghijklmnopqrstuvwxyz0123456789", from the secure
// random source.
std::string RandomString(size_t n);

// The tenant name of a new administrator: --platform-tenant, else
// --tenant-name (both trimmed), else the user name unless it is "admin", else
// "local".
std::string FreshTenantName(const ServeOptions& o, const std::string& admin_username);

// Finds the administrator by --admin-email or creates it with its tenant and
// tenant role assignment. Failures it cannot survive end the process.
BootstrapOutcome EnsureFirstAdmin(const Context& ctx, const data::Client& db, const ServeOptions& o);

// Makes the first administrator in one transaction: its tenant (found by
// `tenant_name` or created), the user and its tenant role assignment. An
// error names the step that failed; nothing is left behind then.
Result<std::shared_ptr<data::User>> CreateFirstAdmin(const Context& ctx, const data::Client& db, const ServeOptions& o,
                                                     const std::string& tenant_name, const std::string& username,
                                                     const std::string& password_hash);

// With a non-empty --admin-password that does not match the stored hash,
// stores the hash of the flag's value.
void ReassertAdminPasswordFromFlag(const Context& ctx, const data::Client& db, const data::User& admin,
                                   const ServeOptions& o);

}  // namespace nq::cmd
