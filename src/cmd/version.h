// The version string of this build ("v0.222.0"; "v<text>-dev" for builds
// recorded as "dev").
#pragma once

#include <string>
#include <string_view>

namespace nq::cmd {

const std::string& VersionString();
// Resolves a recorded version: "dev" becomes "v" + trimmed built-in text + "-dev"
// ("dev" stays when that text is empty).
std::string ResolveVersion(std::string_view recorded, std::string_view builtin_text);
// Whether `v` marks a development build (ends in "-dev", any letter case).
bool IsDevBuild(std::string_view v);

}  // namespace nq::cmd
