// The command tree of nqdb.
#pragma once

#include "cmd/command.h"

#include <memory>

namespace nq::cmd {

std::unique_ptr<cli::Command> BuildRootCommand();

// Bodies of the commands, each in its own file.
Error RunServe(cli::Command& cmd);
Error RunResetAdmin(cli::Command& cmd);
Error RunUpdate(cli::Command& cmd);
Error RunBrokerBootstrap(cli::Command& cmd);
Error RunSeedPlatformConfig(cli::Command& cmd);
Error RunMigrateDB(cli::Command& cmd);
// Writes a bash completion script for `root`.
Error RunCompletionBash(cli::Command& root);

}  // namespace nq::cmd
