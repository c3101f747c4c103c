// The flags of `serve`, shared by reference with the maintenance commands,
// their environment forms (NQDB_ + the name in upper case with "-" as "_"), the
// other environment variables and the test hooks, and the one place that reads
// them all into the typed ServeOptions: nothing else under src/ reads the
// environment.
#pragma once

#include "cmd/command.h"
#include "cmd/flagset.h"
#include "core/serve_options.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace nq::cmd {

// Built-in defaults that are settings of this program.
#ifndef NQ_ANALYTICS_DOMAIN
#define NQ_ANALYTICS_DOMAIN ""
#endif
#ifndef NQ_ANALYTICS_HOST
#define NQ_ANALYTICS_HOST "https://plausible.io"
#endif

// Lower-cases flag names, so `serve --PORT` selects --port.
std::string WordSepNormalize(std::string_view name);

// Registers the serve flags on `fs` in their fixed order and marks the hidden
// ones.
void RegisterServeFlags(cli::FlagSet& fs);

// Applies the environment to every flag of `cmd` not given on the command line.
// A value that does not parse warns on the line logger and leaves the flag.
void BindEnvVars(cli::Command& cmd);

// The environment variable of a flag name ("db-host" → "NQDB_DB_HOST").
std::string EnvVarName(std::string_view flag_name);

// The serve options from the flags of `fs` (the serve flags it does not carry
// keep their zero values); no environment.
ServeOptions ReadServeOptions(const cli::FlagSet& fs);
// Reads the environment variables that are no flag's form into `o.env` and,
// only when `o.test` is set, the test hooks into `o.test_hooks` (cleared
// otherwise).
void ReadEnvironment(ServeOptions& o);
// Applies the environment to `cmd`'s flags, reads its serve options, then the
// other environment variables and the test hooks (ReadEnvironment).
ServeOptions ParseServeOptions(cli::Command& cmd);
// The options when nothing is given.
ServeOptions DefaultServeOptions();

}  // namespace nq::cmd
