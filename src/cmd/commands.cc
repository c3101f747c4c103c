/*
 * Builds the whole nqdb command tree and returns its root, which owns everything below it. Serve
 * is set up first because several other commands borrow its flag records, and the commands join
 * the root at the end, once nothing more is needed from their local pointers. The bodies are only
 * stored here; Command::Execute calls them later.
 */
#include "cmd/commands.h"

#include "cmd/help_texts.h"
#include "cmd/serve_flags.h"
#include "cmd/version.h"

#include <ostream>

namespace nq::cmd {
namespace {

using cli::Command;

// Adapts a body that takes only the command. Positional arguments are dropped, so extra words on
// the line are ignored.
cli::RunFunc Body(Error (*fn)(Command&)) {
  return [fn](Command& c, const std::vector<std::string>&) { return fn(c); };
}

std::unique_ptr<Command> Make(std::string use, std::string short_help) {
  return std::make_unique<Command>(std::move(use), std::move(short_help));
}

}  // namespace

std::unique_ptr<Command> BuildRootCommand() {
  auto root = Make("nqdb", "NQDB -- Norquill threat-intel knowledge graph");
  root->SetLong(help::kRootLong).SetVersion(VersionString());

  auto serve = Make("serve", "Run the NQDB server");
  serve->SetRun(Body(RunServe));
  // Must precede the AddFlagsFrom calls below, which copy the pointers present at that moment; a
  // flag added to serve later would not reach the other commands.
  RegisterServeFlags(serve->Flags());

  auto version = Make("version", "Print the nqdb version");
  version->SetRun([](Command& c, const std::vector<std::string>&) {
    // Prints the same line as --version on the root, through the stream given to Execute.
    c.Out() << "nqdb " << VersionString() << "\n";
    return Error();
  });

  auto reset_admin = Make("reset-admin", "Regenerate the password for the seeded admin user");
  reset_admin->SetLong(help::kResetAdminLong).SetExample(help::kResetAdminExample).SetRun(Body(RunResetAdmin));
  reset_admin->AddFlagsFrom(serve->Flags());

  auto update = Make("update", "Download, verify, and atomically replace this binary with the newest release");
  update->SetLong(help::kUpdateLong).SetExample(help::kUpdateExample).SetRun(Body(RunUpdate));
  update->Flags().Add(cli::NewString(
      "update-manifest-url", "", "",
      "URL of the signed release manifest (default: derived from --update-check-url by swapping /version \xe2\x86\x92 /release/manifest)"));
  update->Flags().Add(cli::NewString(
      "release-pubkey", "", "",
      "base64-std-encoded ed25519 public key used to verify the manifest signature (empty refuses to update)"));
  update->Flags().Add(
      cli::NewBool("yes", "y", false, "skip the interactive confirmation prompt before swapping the binary"));
  update->Flags().Add(cli::NewInt("timeout", "", 60, "overall timeout in seconds for manifest fetch + artifact download"));

  auto broker = Make("broker", "Operator escape hatches for the NQ broker connection");
  // Hidden commands are left out of listings and suggestions but still resolve when named, because
  // Find does not check for them.
  broker->SetLong(help::kBrokerLong).SetHidden(true);
  auto bootstrap = Make("bootstrap", "Re-publish this instance's identity to the broker");
  bootstrap->SetLong(help::kBrokerBootstrapLong).SetExample(help::kBrokerBootstrapExample).SetRun(Body(RunBrokerBootstrap));
  bootstrap->AddFlagsFrom(serve->Flags());
  broker->AddCommand(std::move(bootstrap));

  auto seed = Make("seed-platform-config", "Seed PlatformConfig from a JSON file (k8s init Job entry point)");
  seed->SetLong(help::kSeedPlatformConfigLong).SetExample(help::kSeedPlatformConfigExample).SetRun(Body(RunSeedPlatformConfig));
  seed->AddFlagsFrom(serve->Flags());
  // Goes into this command's own set only, so serve does not gain it, although the flags copied
  // above are shared records.
  seed->Flags().Add(cli::NewString("from", "", "", "path to the seed JSON file holding PlatformConfig values to upsert"));

  auto migrate = Make("migrate-db", "Copy a local SQLite database into a fresh Postgres database");
  migrate->SetLong(help::kMigrateDBLong).SetHidden(true).SetRun(Body(RunMigrateDB));
  migrate->AddFlagsFrom(serve->Flags());
  migrate->Flags().Add(cli::NewString("from-sqlite", "", "", "path to the source SQLite database (e.g. ./nq.db)"));
  migrate->Flags().Add(cli::NewBool("force", "", false, "allow migrating into a Postgres database that already has data"));

  // With no body and no children, naming this command prints only its long text.
  auto enterprise = Make("enterprise", "Production / multi-user deployment flags");
  enterprise->SetLong(help::kEnterpriseLong).SetHidden(true);
  auto testing = Make("testing", "Internal flags used by CI and the test harness");
  testing->SetLong(help::kTestingLong).SetHidden(true);

  auto completion = Make("completion", "Generate the autocompletion script for the specified shell");
  completion->SetHidden(true);
  // The completion body needs the whole tree, which is complete by the time it runs. The plain
  // pointer holds because the lambda is owned by a command below the root.
  Command* rootp = root.get();
  auto bash = Make("bash", "Generate the autocompletion script for bash");
  bash->SetRun([rootp](Command&, const std::vector<std::string>&) { return RunCompletionBash(*rootp); });
  completion->AddCommand(std::move(bash));

  // These moves empty the local pointers, so uses of serve->Flags() have to stay above. The order
  // does not affect help, which sorts by name, but it sets the order of names in the completion
  // script.
  root->AddCommand(std::move(serve));
  root->AddCommand(std::move(version));
  root->AddCommand(std::move(reset_admin));
  root->AddCommand(std::move(update));
  root->AddCommand(std::move(broker));
  root->AddCommand(std::move(seed));
  root->AddCommand(std::move(migrate));
  root->AddCommand(std::move(enterprise));
  root->AddCommand(std::move(testing));
  root->AddCommand(std::move(completion));
  return root;
}

}  // namespace nq::cmd
