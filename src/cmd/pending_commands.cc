// Maintenance commands whose work needs subsystems that this build does not
// carry yet (self-update, database migration). Each applies its
// environment like the real body will, then reports that it cannot run.
#include "cmd/commands.h"
#include "cmd/serve_flags.h"

namespace nq::cmd {
namespace {

Error NotAvailable(std::string_view what) {
  return NewError(fmt::format("{} is not available in this build", what));
}

}  // namespace

Error RunUpdate(cli::Command&) { return NotAvailable("update"); }

Error RunMigrateDB(cli::Command& cmd) {
  BindEnvVars(cmd);
  return NotAvailable("migrate-db");
}

}  // namespace nq::cmd
