// reset-admin and seed-platform-config: one change each to an installation's
// database without starting the server.
#include "accounts/signin/password.h"
#include "cmd/bootstrap.h"
#include "cmd/commands.h"
#include "cmd/serve_flags.h"
#include "cmd/startup.h"
#include "cmd/storage.h"
#include "data/errors.h"
#include "data/gen/user.h"
#include "platform/platform_config.h"
#include "platform/update_input.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace nq::cmd {
namespace {

// Closes the database on every way out of a command, early error returns included. It holds a
// reference, so declare it after the client it closes: locals are destroyed in reverse order, and
// the client must still exist when this destructor runs.
struct CloseOnReturn {
  const data::Client& db;
  ~CloseOnReturn() { (void)db.Close(); }
};

// Names the found type for ParseSeed's error messages.
const char* JsonTypeName(const nlohmann::json& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "string";
}

// The seventeen text settings a seed file may carry; null or absent keeps the
// stored value, other keys are ignored.
Result<platform::UpdateInput> ParseSeed(const std::string& text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return NewError(e.what());
  }
  if (!j.is_object()) return Errorf("json: cannot unmarshal {} into the seed object", JsonTypeName(j));
  platform::UpdateInput in;
  using T = platform::UpdateInput;
  // Pairs each JSON key with the member it fills, so a new setting needs one more row and no more
  // code.
  static const std::pair<const char*, std::optional<std::string> T::*> kKeys[] = {
      {"stripe_secret_key", &T::stripe_secret_key},   {"stripe_webhook_secret", &T::stripe_webhook_secret},
      {"stripe_publishable_key", &T::stripe_publishable_key}, {"google_client_id", &T::google_client_id},
      {"google_client_secret", &T::google_client_secret}, {"resend_api_key", &T::resend_api_key},
      {"forgejo_base_url", &T::forgejo_base_url},     {"forgejo_token", &T::forgejo_token},
      {"forgejo_repo", &T::forgejo_repo},             {"marketplace_url", &T::marketplace_url},
      {"svc_base_url", &T::svc_base_url},             {"svc_jwt_secret", &T::svc_jwt_secret},
      {"svc_callback_url", &T::svc_callback_url},     {"yara_ci_token", &T::yara_ci_token},
      {"yara_ci_owner", &T::yara_ci_owner},           {"yara_ci_repo", &T::yara_ci_repo},
      {"yara_ci_branch", &T::yara_ci_branch},
  };
  // A wrong type ends the parse with an error instead of being skipped: {"forgejo_repo": 5} gives
  // "json: cannot unmarshal number into field forgejo_repo of type string", and nothing of the
  // file is saved.
  for (const auto& [key, member] : kKeys) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return Errorf("json: cannot unmarshal {} into field {} of type string", JsonTypeName(*it), key);
    }
    // An empty string also sets the optional, which keeps it distinct from an absent key.
    in.*member = it->get<std::string>();
  }
  return in;
}

}  // namespace

// Looks the user up by email, stores the hash of a new random password and prints the password
// once.
Error RunResetAdmin(cli::Command& cmd) {
  const ServeOptions o = ParseServeOptions(cmd);
  const std::string email = o.admin_email;
  if (email.empty()) return NewError("--admin-email is required");
  // Applies just to the default SQLite file, when neither a PostgreSQL user nor a DSN is given. It
  // runs before the database is opened, so that a run in the wrong directory ends with a hint. A
  // stat failure other than a missing file passes on to OpenDBOnly.
  if (o.db_username.empty() && o.sqlite_dsn.empty()) {
    struct stat st {};
    if (::stat("nq.db", &st) != 0 && errno == ENOENT) {
      std::error_code ec;
      std::string cwd = std::filesystem::current_path(ec).string();
      return Errorf(
          "no {} found in current directory ({}).\n  Hint: cd into the directory where `{} serve` created the "
          "database, or pass --sqlite-dsn=/path/to/nq.db",
          "nq.db", cwd, Invocation());
    }
  }
  auto opened = OpenDBOnly(o);
  if (!opened.ok()) return Wrap(opened.error(), "opening database: ");
  const data::Client& db = *opened;
  CloseOnReturn closer{db};
  Context ctx = Context::Background();
  auto user = db.User().Query().Where(data::user::Email(email)).Only(ctx);
  // A missing user gets its own message with the email; other lookup failures are passed on with
  // their cause.
  if (!user.ok()) {
    if (data::IsNotFound(user.error())) return Errorf("no user with email {}", email);
    return Wrap(user.error(), "looking up user: ");
  }
  std::string password = RandomString(10);
  auto hash = accounts::HashPassword(password);
  if (!hash.ok()) return Wrap(hash.error(), "hashing password: ");
  if (Error e = db.User().UpdateOneID((*user)->ID).SetPassword(*hash).Exec(ctx)) return Wrap(e, "updating user: ");
  // Printed after the update has succeeded, so a password shown here is one that was stored. This
  // output is the one place it appears in clear, since the database gets the hash.
  std::cout << "\n  Password reset complete.\n  Email:    " << email << "\n  Password: " << password << "\n\n";
  std::cout.flush();
  return Error();
}

// Reads and parses the whole file before opening the database, so a missing or malformed file
// leaves the stored configuration untouched.
Error RunSeedPlatformConfig(cli::Command& cmd) {
  const ServeOptions o = ParseServeOptions(cmd);
  auto from_flag = cmd.Flags().Lookup("from");
  const std::string path = from_flag ? from_flag->str : std::string();
  if (path.empty()) return NewError("--from is required (path to seed JSON file)");
  std::ifstream f(path, std::ios::binary);
  if (!f) return Errorf("read seed file {}: {}", path, std::strerror(errno));
  std::stringstream text;
  text << f.rdbuf();
  if (f.bad()) return Errorf("read seed file {}: {}", path, std::strerror(errno));
  // An empty file arrives here as empty text, which is not valid JSON, and so is reported as a
  // parse error.
  auto seed = ParseSeed(text.str());
  if (!seed.ok()) return Wrap(seed.error(), fmt::format("parse seed file {}: ", path));
  auto opened = OpenDBOnly(o);
  if (!opened.ok()) return Wrap(opened.error(), "opening database: ");
  CloseOnReturn closer{*opened};
  // Settings the file left out are still unset optionals in the input, which is how they keep
  // their stored values.
  auto saved = platform::Update(Context::Background(), *opened, *seed);
  if (!saved.ok()) return Wrap(saved.error(), "update PlatformConfig: ");
  std::cout << "PlatformConfig seeded from " << path << "\n";
  std::cout.flush();
  return Error();
}

}  // namespace nq::cmd
