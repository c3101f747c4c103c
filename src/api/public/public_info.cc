/*
 * Answers three read-only routes from the service settings, keeping no state of its own between
 * requests. Version and bootstrap build their JSON in memory, while the manifest route reads the
 * operator's file afresh on each request, so a replaced file is served without a restart. That
 * route goes through ReadWholeFile, then ParseManifest, and sends the bytes only when both
 * succeed.
 */
#include "api/public/public_info.h"

#include "core/json.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "core/strings.h"
#include "data/gen/platform_config.h"
#include "http/bind.h"
#include "http/errors.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nq::platform {
namespace {

struct FileRead {
  std::string bytes;
  bool missing = false;
  std::string error;  // the failure in the form "open <path>: <reason>"; empty on success
};

// A failed read can leave the bytes gathered so far in the result, so callers must test error
// before using them. A missing file sets both missing and error.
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
      r.error = "read " + path + ": " + std::strerror(errno);
      break;
    }
  }
  ::close(fd);
  return r;
}

}  // namespace

// Parsing runs with exceptions off, so bad JSON comes back as a discarded value. Text such as [1]
// parses but is refused, as its type is array.
Error ParseManifest(std::string_view bytes) {
  auto doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded()) return Errorf("decode manifest: invalid JSON");
  if (!doc.is_object()) return Errorf("decode manifest: json: cannot unmarshal {} into a manifest object", doc.type_name());
  return Error();
}

namespace {

// The static empty string gives the returned reference something lasting to point at when there
// are no options.
const std::string& Option(const Services& s, std::string ServeOptions::*member) {
  static const std::string none;
  return s.options ? s.options->*member : none;
}

Error Version(http::Ctx& c, const Services& s) { return c.JSON(nlohmann::json{{"version", s.version}}); }

Error ReleaseManifest(http::Ctx& c, const Services& s) {
  const std::string& path = Option(s, &ServeOptions::release_manifest_path);
  if (strings::Trim(path).empty()) {
    return http::Fail(404, "release manifest not configured on this server")
        .With("hint", "the server operator must set --release-manifest-path to expose this endpoint");
  }
  FileRead f = ReadWholeFile(path);
  // Tested before error, which a missing file also sets; otherwise the 404 would turn into a 500.
  if (f.missing) return http::Fail(404, "release manifest file not found").With("path", path);
  if (!f.error.empty()) return http::Fail(500, "read release manifest: " + f.error);
  if (Error e = ParseManifest(f.bytes)) {
    return http::Fail(500, "release manifest on disk is malformed: " + e.Message(), e).With("path", path);
  }
  c.Set("Content-Type", "application/json; charset=utf-8");
  return c.Send(std::move(f.bytes));
}

// Keys in a fixed order: version, public_url, analytics, google_oauth_configured, sentry_dsn.
Error Bootstrap(http::Ctx& c, const Services& s) {
  nlohmann::ordered_json out{{"version", s.version}};
  const std::string& public_url = Option(s, &ServeOptions::public_url);
  const std::string& analytics_domain = Option(s, &ServeOptions::analytics_domain);
  if (!public_url.empty()) out["public_url"] = public_url;
  nlohmann::ordered_json analytics{{"enabled", !analytics_domain.empty()}};
  if (!analytics_domain.empty()) {
    analytics["domain"] = analytics_domain;
    analytics["host"] = Option(s, &ServeOptions::analytics_host);
  }
  out["analytics"] = std::move(analytics);
  // When the lookup fails, google_oauth_configured is absent rather than false, so a client can
  // tell unknown from not set up.
  if (s.platform_config) {
    if (auto cfg = s.platform_config(c.RequestContext()); cfg.ok()) {
      out["google_oauth_configured"] = !(*cfg)->GoogleClientID.empty() && !(*cfg)->GoogleClientSecret.empty();
      if (!(*cfg)->SentryDsn.empty()) out["sentry_dsn"] = (*cfg)->SentryDsn;
    }
  }
  return c.SendJSONText(DumpJson(out));
}

}  // namespace

void RegisterPublicInfo(http::Router& api, const Services& s) {
  // Only this handler is marked NonBlocking; the other two read a file or call the configuration
  // lookup.
  api.Get("/version", http::NonBlocking(http::Bind(Version, s)));
  api.Get("/release/manifest", http::Bind(ReleaseManifest, s));
  api.Get("/bootstrap", http::Bind(Bootstrap, s));
}

}  // namespace nq::platform
