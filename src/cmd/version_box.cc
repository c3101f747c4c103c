// The version box printed after the ready banner in the local deployment.
#include "cmd/serve_steps.h"
#include "cmd/version.h"
#include "core/linelog.h"
#include "release/updatecheck.h"

#include <cstdio>
#include <string>

namespace nq::cmd {

// The cases are tested in order, and the first that applies decides the text. A development build,
// a disabled check and a missing address return before the network is touched.
std::string VersionStatusBlock(const std::string& version, const ServeOptions& o, const net::HttpClient& client) {
  const std::string border(63, '=');
  // The closing border follows the body directly, so each body has to end with its own newline.
  auto box = [&](const std::string& body) { return border + "\n" + body + border + "\n\n"; };
  if (release::IsDevVersion(version)) {
    return box("  Version  " + version + "  (development build, not checking for updates)\n");
  }
  if (o.no_update_check) {
    return box("  Version  " + version + "  (update check disabled \xe2\x80\x94 --no-update-check)\n");
  }
  if (o.update_check_url.empty()) {
    return box("  Version  " + version + "  (update check not configured \xe2\x80\x94 --update-check-url)\n");
  }
  auto r = release::Check(Context::Background(), client, version, o.update_check_url, std::chrono::seconds(3));
  // A failed check changes only the text of the box; the cause goes to the debug log.
  if (!r.ok()) {
    linelog::Debug("update check failed: {}", r.error().Message());
    return box("  Version  " + version + "  (could not reach update server)\n");
  }
  if (r->update_available) {
    std::string latest = r->latest;
    // "v0.223.0-dev" is shown as "v0.223.0". The length test comes first because size() - 4 would
    // wrap around on a shorter text.
    if (latest.size() >= 4 && latest.compare(latest.size() - 4, 4, "-dev") == 0) latest.resize(latest.size() - 4);
    return box("  Version  " + version + "  -->  " + latest + " available\n\n  Update with:  .\\nqdb update\n");
  }
  return box("  Version  " + version + "  (latest)\n");
}

void PrintVersionStatusBlock(const ServeOptions& o) {
  net::HttpClient client;
  std::string text = VersionStatusBlock(VersionString(), o, client);
  // The flush brings the box out at once even when stdout is a pipe and therefore buffered.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace nq::cmd
