/*
 * Serves the version, the release manifest and the bootstrap data as JSON from three handlers that
 * each hold their own copy of the settings they need. The manifest file is read and checked on
 * each request, so a replaced file is served without a restart. Bootstrap combines fixed settings
 * with a configuration record loaded per request, and leaves out the public URL, the analytics
 * domain and the Sentry DSN when they are empty.
 */
#include "routes/public_info.h"

#include "core/strings.h"
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nq::routes {
namespace {

// `missing` is set together with `error` when the path does not exist, so a caller that answers
// absence differently must test `missing` first.
struct FileRead {
  std::string bytes;
  bool missing = false;
  std::string error;  // the failure in the form "open <path>: <reason>"; empty on success
};

FileRead ReadWholeFile(const std::string& path) {
  FileRead r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.missing = errno == ENOENT;
    r.error = "open " + path + ": " + std::strerror(errno);
    return r;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      r.bytes.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // EINTR, a read interrupted by a signal, is retried by the loop. Any other failure ends here
      // with the bytes read so far still in `bytes`, so `error` must be tested before they are
      // used.
      r.error = "read " + path + ": " + std::strerror(errno);
      break;
    }
  }
  ::close(fd);
  return r;
}

}  // namespace

// Only the outer shape is checked: `{}` passes, while `[1]` parses but is refused as an array. The
// `false` argument makes the parser return a discarded value instead of throwing.
Error ParseManifest(std::string_view bytes) {
  auto doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded()) return Errorf("decode manifest: invalid JSON");
  if (!doc.is_object()) return Errorf("decode manifest: json: cannot unmarshal {} into a manifest object", doc.type_name());
  return Error();
}

void MountPublicInfo(http::Router& api, PublicInfo info, std::string release_manifest_path) {
  // The version is copied here because `info` itself is moved into the bootstrap handler below;
  // that move has to stay last.
  api.Get("/version", http::NonBlocking([v = info.version](http::Ctx& c) -> Error {
            return c.JSON(nlohmann::json{{"version", v}});
          }));

  api.Get("/release/manifest", [path = std::move(release_manifest_path)](http::Ctx& c) -> Error {
    if (strings::Trim(path).empty()) {
      return c.JSON(404, nlohmann::json{
                             {"error", "release manifest not configured on this server"},
                             {"hint", "the server operator must set --release-manifest-path to expose this endpoint"}});
    }
    FileRead f = ReadWholeFile(path);
    if (f.missing) return c.JSON(404, nlohmann::json{{"error", "release manifest file not found"}, {"path", path}});
    if (!f.error.empty()) return c.JSON(500, nlohmann::json{{"error", "read release manifest: " + f.error}});
    if (Error e = ParseManifest(f.bytes)) {
      return c.JSON(500, nlohmann::json{{"error", "release manifest on disk is malformed: " + e.Message()}, {"path", path}});
    }
    c.Set("Content-Type", "application/json; charset=utf-8");
    return c.Send(std::move(f.bytes));
  });

  api.Get("/bootstrap", [info = std::move(info)](http::Ctx& c) -> Error {
    nlohmann::json out{{"version", info.version}};
    if (!info.public_url.empty()) out["public_url"] = info.public_url;
    nlohmann::json analytics{{"enabled", !info.analytics_domain.empty()}};
    if (!info.analytics_domain.empty()) {
      analytics["domain"] = info.analytics_domain;
      analytics["host"] = info.analytics_host;
    }
    out["analytics"] = std::move(analytics);
    // With no loader or no record, `google_oauth_configured` is absent from the answer rather than
    // false.
    if (info.load_config) {
      if (auto cfg = info.load_config(c.RequestContext())) {
        out["google_oauth_configured"] = cfg->google_oauth_configured;
        if (!cfg->sentry_dsn.empty()) out["sentry_dsn"] = cfg->sentry_dsn;
      }
    }
    return c.JSON(out);
  });
}

}  // namespace nq::routes
