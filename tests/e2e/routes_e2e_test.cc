// The route tree of the real nqdb: public information routes, the
// authentication guard in front of everything else under /api/v1, and the
// error-report webhook's signature check, on SQLite and PostgreSQL.
#include "e2e_session.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <csignal>

namespace nq::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RoutesE2E : public BackendTest {};

TEST_P(RoutesE2E, PublicRoutesAnswerAndEverythingElseNeedsSignIn) {
  // --test drops the CSRF check, so unsafe methods reach the guard.
  BackendServer s(GetParam(), {"--test", "--analytics-domain", "nq.example", "--analytics-host",
                               "https://stats.example", "--public-url", "https://nq.example"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();

  auto version = s.Do("GET", "/api/v1/version");
  ASSERT_EQ(version.status, 200);
  EXPECT_TRUE(json::parse(version.body).at("version").is_string());

  auto boot = s.Do("GET", "/api/v1/bootstrap");
  ASSERT_EQ(boot.status, 200);
  json b = json::parse(boot.body);
  EXPECT_EQ(b.at("public_url"), "https://nq.example");
  EXPECT_EQ(b.at("analytics"), (json{{"enabled", true}, {"domain", "nq.example"}, {"host", "https://stats.example"}}));
  EXPECT_EQ(b.at("google_oauth_configured"), false);  // the record was read
  EXPECT_FALSE(b.contains("sentry_dsn"));

  auto manifest = s.Do("GET", "/api/v1/release/manifest");
  EXPECT_EQ(manifest.status, 404);
  EXPECT_EQ(json::parse(manifest.body).at("hint"),
            "the server operator must set --release-manifest-path to expose this endpoint");

  // Unknown paths, the event stream, the relay sync and the administration
  // zone all sit behind the authentication guard.
  const std::pair<const char*, const char*> guarded[] = {
      {"GET", "/api/v1/no/such/route"}, {"GET", "/api/v1/events/"},     {"POST", "/api/v1/relay/sync/"},
      {"GET", "/api/v1/admin/config/"}, {"PUT", "/api/v1/admin/log-level/"}, {"GET", "/api/v1/profile/"},
  };
  for (const auto& [method, path] : guarded) {
    auto r = s.Do(method, path, {{"Content-Type", "application/json"}}, std::string(method) == "GET" ? "" : "{}");
    EXPECT_EQ(r.status, 401) << method << " " << path;
    EXPECT_EQ(r.body, R"({"error":"not authenticated"})") << method << " " << path;
  }
}

std::string HmacHex(const std::string& key, const std::string& body, bool upper) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac, &len);
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += digits[mac[i] >> 4];
    out += digits[mac[i] & 15];
  }
  return out;
}

TEST_P(RoutesE2E, ErrorReportWebhookChecksItsSignature) {
  BackendServer s(GetParam());
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const std::string body =
      R"({"action":"created","data":{"issue":{"id":"77","title":"boom","shortId":"NQ-1","project":{"slug":"api"}}}})";
  auto post = [&](const std::string& sig, const std::string& resource = "issue") {
    return s.Do("POST", "/sentry/webhook",
                {{"Content-Type", "application/json"}, {"Sentry-Hook-Resource", resource}, {"Sentry-Hook-Signature", sig}},
                body);
  };

  // No secret configured: refused even with a signature made with some key.
  auto off = post(HmacHex("s3cret", body, false));
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, R"({"error":"sentry webhook not configured"})");

  // The secret is read from the record at each call.
  s.Sql("UPDATE platform_configs SET sentry_webhook_secret = 's3cret'");
  for (const std::string& bad : {HmacHex("other", body, false), std::string("zz"), std::string(),
                                 HmacHex("s3cret", body + " ", false)}) {
    auto r = post(bad);
    EXPECT_EQ(r.status, 401) << bad;
    EXPECT_EQ(r.body, R"({"error":"invalid signature"})");
  }
  EXPECT_EQ(s.Sql("SELECT count(*) FROM feedbacks"), "0");

  auto created = post(HmacHex("s3cret", body, true) + " ");  // upper-case hex, trailing blank
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(json::parse(created.body).at("status"), "created");
  auto again = post(HmacHex("s3cret", body, false));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body).at("id"), json::parse(created.body).at("id"));

  auto ignored = post(HmacHex("s3cret", body, false), "installation");
  EXPECT_EQ(ignored.status, 202);
  EXPECT_EQ(json::parse(ignored.body), (json{{"status", "ignored"}, {"resource", "installation"}}));
  EXPECT_EQ(s.Sql("SELECT count(*) FROM feedbacks"), "1");
}

// /bootstrap reads the record's error-reporting DSN at each request; the
// browser tunnel is mounted only by the next start.
TEST_P(RoutesE2E, ErrorReportingDsnTakesEffectAtTheNextStart) {
  BackendServer s(GetParam());
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  EXPECT_EQ(s.Do("POST", "/api/sentry", {{"Content-Type", "application/x-sentry-envelope"}}, "{}").status, 404);
  uint16_t dead = FreePort();  // nothing listens there
  const std::string dsn = "http://pub@127.0.0.1:" + std::to_string(dead) + "/5";
  s.Sql("UPDATE platform_configs SET sentry_dsn = '" + dsn + "'");
  EXPECT_EQ(json::parse(s.Do("GET", "/api/v1/bootstrap").body).at("sentry_dsn"), dsn);
  EXPECT_EQ(s.Do("POST", "/api/sentry", {{"Content-Type", "application/x-sentry-envelope"}}, "{}").status, 404);

  ASSERT_TRUE(s.Restart()) << s.process().Stderr();
  auto tunnel = s.Do("POST", "/api/sentry", {{"Content-Type", "application/x-sentry-envelope"}}, "{}");
  EXPECT_EQ(tunnel.status, 502);
  EXPECT_EQ(tunnel.body, "sentry unreachable");
}

std::string Base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Which guards a caller meets depends on where a route was registered: an API
// key with only "graph:read" is refused by the API-key administration, the
// administration zones and the scope guard, each with its own message, while
// routes ahead of the scope guard take it.
TEST_P(RoutesE2E, GuardZonesForAnAPIKeyAndTheAdministrator) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const probe::Headers json_type = {{"Content-Type", "application/json"}};
  auto login = s.Do("POST", "/api/v1/login/", json_type, R"({"email":"ops@example.com","password":"Correct-Horse-9"})");
  ASSERT_EQ(login.status, 200) << login.body;
  probe::Headers admin = json_type;
  admin.emplace_back("sessionid", json::parse(login.body).at("sessionid").get<std::string>());

  auto created = s.Do("POST", "/api/v1/auth/api-keys/", admin, R"({"name":"reader","scopes":["graph:read"]})");
  ASSERT_EQ(created.status, 201) << created.body;
  json key = json::parse(created.body);
  probe::Headers reader = json_type;
  reader.emplace_back("Authorization",
                      "Basic " + Base64(key.at("key_id").get<std::string>() + ":" + key.at("secret").get<std::string>()));

  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* error;  // expected {"error": ...}, or null for any body
  } cases[] = {
      {"GET", "/api/v1/auth/api-keys/", 403, "api admin role required"},
      {"GET", "/api/v1/admin/config/", 403, "org admin role required"},
      {"GET", "/api/v1/admin/log-level/", 403, "org admin role required"},
      {"POST", "/api/v1/graph/nodes", 403, "missing required scope: graph:write"},
      {"DELETE", "/api/v1/no/such/route", 403, "missing required scope: graph:write"},
      {"GET", "/api/v1/no/such/route", 404, nullptr},  // passes the scope guard, then nothing answers
      {"POST", "/api/v1/relay/sync/", 202, nullptr},  // ahead of the scope guard
  };
  for (const auto& c : cases) {
    auto r = s.Do(c.method, c.path, reader, std::string(c.method) == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    if (c.error) {
      EXPECT_EQ(r.body, json({{"error", c.error}}).dump()) << c.method << " " << c.path;
    }
  }

  auto sync = s.Do("POST", "/api/v1/relay/sync/", admin, "{}");
  EXPECT_EQ(sync.status, 202);
  EXPECT_EQ(sync.body, R"({"status":"sync triggered"})");

  // The first administrator is an organisation and platform administrator; a
  // level change is recorded as an administrative action. Events are stored
  // in the background, and a stop stores every one still queued.
  auto level = s.Do("PUT", "/api/v1/admin/log-level/", admin, R"({"level":"warn"})");
  EXPECT_EQ(level.status, 200) << level.body;
  ASSERT_EQ(s.process().Stop(SIGTERM), 0);
  const std::string recorded = s.Sql("SELECT details FROM security_events WHERE event_type = 'admin_action'");
  EXPECT_EQ(json::parse(recorded, nullptr, false),
            (json{{"action", "log_level_change"}, {"from_level", "debug"}, {"to_level", "warn"}}))
      << recorded;
}

INSTANTIATE_TEST_SUITE_P(Backends, RoutesE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// The release manifest is read from disk at each request and served unchanged
// once it parses.
TEST(ReleaseManifestE2E, ServesTheFileOnlyWhenItParses) {
  fs::path dir = fs::temp_directory_path() / ("nq-manifest-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "manifest.json").string();
  BackendServer s("sqlite", {"--release-manifest-path", path});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();

  auto missing = s.Do("GET", "/api/v1/release/manifest");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body), (json{{"error", "release manifest file not found"}, {"path", path}}));

  std::ofstream(path) << "[1,2]";
  auto malformed = s.Do("GET", "/api/v1/release/manifest");
  EXPECT_EQ(malformed.status, 500);
  EXPECT_EQ(json::parse(malformed.body).at("path"), path);
  EXPECT_EQ(json::parse(malformed.body).at("error").get<std::string>().rfind(
                "release manifest on disk is malformed: decode manifest: ", 0),
            0u);

  const std::string good = "{ \"version\": \"v1.2.3\",\n  \"artifacts\": [] }\n";
  std::ofstream(path, std::ios::trunc) << good;
  auto ok = s.Do("GET", "/api/v1/release/manifest");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, good);  // byte for byte
  EXPECT_EQ(ok.Header("content-type"), "application/json; charset=utf-8");

  fs::remove(path);
  fs::create_directories(path);  // unreadable as a file
  auto unreadable = s.Do("GET", "/api/v1/release/manifest");
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_EQ(json::parse(unreadable.body).at("error").get<std::string>().rfind("read release manifest: ", 0), 0u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nq::e2e
