// The flags of `serve`, shared by reference with the maintenance commands, and
// their environment forms: NQDB_ + the name in upper case with "-" as "_".
#pragma once

#include "cmd/command.h"
#include "cmd/flagset.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace nq::cmd {

// Built-in defaults that are settings of this program.
inline constexpr const char* kDefaultUpdateCheckURL = "https://releases.norquill.io/nqdb/version.json";
#ifndef NQ_ANALYTICS_DOMAIN
#define NQ_ANALYTICS_DOMAIN ""
#endif
#ifndef NQ_ANALYTICS_HOST
#define NQ_ANALYTICS_HOST "https://plausible.io"
#endif

// Lower-cases flag names, so `serve --PORT` selects --port.
std::string WordSepNormalize(std::string_view name);

// Registers the 61 serve flags on `fs` in their fixed order and marks the
// hidden ones; the records are also kept for the accessors below.
void RegisterServeFlags(cli::FlagSet& fs);

// Applies the environment to every flag of `cmd` not given on the command line.
// A value that does not parse warns on the line logger and leaves the flag.
void BindEnvVars(cli::Command& cmd);

// The environment variable of a flag name ("db-host" → "NQDB_DB_HOST").
std::string EnvVarName(std::string_view flag_name);

// Values of the serve flags by name (the name must exist).
const std::string& Str(std::string_view name);
int64_t Int(std::string_view name);
bool Bool(std::string_view name);
// Whether the flag was given on the command line or through the environment.
bool Given(std::string_view name);
void SetStr(std::string_view name, std::string value);

}  // namespace nq::cmd
