// The embedded front end and /uploads of a real nqdb built with the route
// tests' export (tests/routes/fixtures/frontend) embedded: cache policy,
// page payloads, redirects, dynamic-segment shells, the root-page fallback,
// and the paths it never answers.
#include "http_probe.h"
#include "nqdb_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace nq::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 31536000 seconds is 365 days; immutable also tells a browser not to revalidate on reload, which
// suits an asset whose content never changes under its name.
constexpr const char* kYear = "public, max-age=31536000, immutable";
// A cache may store the answer but must check with the server before each reuse, because max-age=0
// makes it stale at once.
constexpr const char* kRevalidate = "public, max-age=0, must-revalidate";
constexpr const char* kHour = "public, max-age=3600";

// One server process serves the whole suite, so the tests share its state and should only read
// from it. Each test sends plain GET requests and compares the answers with the fixture export and
// the upload files created in the setup.
class FrontendE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time from sharing a directory.
    dir_ = fs::temp_directory_path() / ("nq-ui-e2e-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "uploads" / "logos");
    std::ofstream(dir_ / "uploads" / "logos" / "acme.png") << "PNGDATA";
    std::ofstream(dir_ / "secret.txt") << "SECRET";
    // The link's own path lies inside uploads but its target lies outside, so a check of the path
    // text alone would let it through.
    fs::create_symlink(dir_ / "secret.txt", dir_ / "uploads" / "escape.txt");
    // Chosen before the fork so that parent and child both know the port.
    port_ = FreePort();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server gets no option naming its upload directory; it finds uploads below its working
      // directory. Changing directory in the child leaves the test process where it was.
      if (::chdir(dir_.c_str()) != 0) _exit(127);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      std::string port = std::to_string(port_);
      ::execl(NQDB_UI_FIXTURE_BINARY, NQDB_UI_FIXTURE_BINARY, "serve", "--port", port.c_str(), "--metrics-port", "0",
              "--admin-password", "Correct-Horse-9", static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit ends the child without running the exit handlers or
      // flushing the stdio buffers it copied from the test process.
      _exit(127);
    }
    // Waits for the first 200 from /livez, giving up after 300 tries; the pauses alone add up to
    // 15 seconds.
    for (int i = 0; i < 300 && probe::Fetch(port_, "GET", "/livez", {}, {}, 1s).status != 200; ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }
  static void TearDownTestSuite() {
    // The guard matters because pid_ is -1 until a fork succeeds, and kill with -1 signals every
    // process the user may signal. Waiting for the child ensures the server has ended before its
    // directory is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  static probe::Reply Get(const std::string& path, const probe::Headers& h = {}) {
    return probe::Fetch(port_, "GET", path, h);
  }

  static inline fs::path dir_;
  static inline uint16_t port_ = 0;
  static inline pid_t pid_ = -1;
};

// The same path can give a page or a payload: /dashboard with RSC set to 1 gives the payload,
// while the value yes still gives the HTML. A missing script falls back to the root page and must
// take the page's policy, or a cache would keep HTML under a script's address for a year.
TEST_F(FrontendE2E, PagesAssetsAndPayloadsCarryTheirCachePolicy) {
  struct Case {
    std::string path;
    probe::Headers headers;
    std::string body;  // text of the fixture file
    std::string type, cache;
  } cases[] = {
      {"/", {}, "<html>root</html>", "text/html; charset=utf-8", kRevalidate},
      {"/dashboard", {}, "<html>dashboard</html>", "text/html; charset=utf-8", kRevalidate},
      {"/dashboard/", {}, "<html>dashboard</html>", "text/html; charset=utf-8", kRevalidate},
      {"/dashboard", {{"RSC", "1"}}, "dashboard-payload", "text/x-component", kHour},
      {"/", {{"RSC", "1"}}, "root-payload", "text/x-component", kHour},
      {"/dashboard", {{"RSC", "yes"}}, "<html>dashboard</html>", "text/html; charset=utf-8", kRevalidate},
      {"/_next/static/app.js", {}, "console.log(1)", "application/javascript", kYear},
      {"/docs/data.json", {}, "{\"a\":1}", "application/json", kHour},
      {"/cluster/123", {}, "<html>cluster shell</html>", "text/html; charset=utf-8", kRevalidate},
      {"/no/such/page", {}, "<html>root</html>", "text/html; charset=utf-8", kRevalidate},
      {"/_next/static/missing.js", {}, "<html>root</html>", "text/html; charset=utf-8", kRevalidate},
  };
  for (const auto& c : cases) {
    auto r = Get(c.path, c.headers);
    ASSERT_EQ(r.status, 200) << c.path;
    EXPECT_NE(r.body.find(c.body), std::string::npos) << c.path << ": " << r.body;
    EXPECT_EQ(r.Header("content-type"), c.type) << c.path;
    EXPECT_EQ(r.Header("cache-control"), c.cache) << c.path;
    // Page and payload share one address, so caches must key on the RSC header, or a browser could
    // be shown a payload in place of a page.
    EXPECT_NE(r.Header("vary").find("RSC"), std::string::npos) << c.path;
  }
  // A payload request has no root fallback, unlike the same path without the header. no-store
  // keeps the 404 from outliving a later export that has the page.
  auto missing_payload = Get("/no/such/page", {{"RSC", "1"}});
  EXPECT_EQ(missing_payload.status, 404);
  EXPECT_EQ(missing_payload.body, "rsc payload not found");
  EXPECT_EQ(missing_payload.Header("cache-control"), "no-store, must-revalidate");
}

TEST_F(FrontendE2E, RedirectsFromTheExportsTable) {
  auto temp = Get("/old/abc");
  EXPECT_EQ(temp.status, 307);
  EXPECT_EQ(temp.Header("location"), "/new/abc");
  // Both captured segments are reordered and the first is used twice: alice and 42 become
  // /p/42/alice with from=alice in the query.
  auto perm = Get("/perm/alice/42");
  EXPECT_EQ(perm.status, 308);
  EXPECT_EQ(perm.Header("location"), "/p/42/alice?from=alice");
  EXPECT_EQ(Get("/_next/old").status, 200);  // never redirected: the root page
}

TEST_F(FrontendE2E, NeverAnswersTheAPIOrTheHealthChecks) {
  // Without credentials, an unknown route below /api/v1 answers 401 rather than 404, and in JSON
  // rather than with the root page.
  auto api = Get("/api/v1/no/such/route");
  EXPECT_EQ(api.status, 401);
  EXPECT_EQ(api.body, R"({"error":"not authenticated"})");
  EXPECT_EQ(Get("/api/unknown").status, 404);
  auto live = Get("/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body.find("<html>"), std::string::npos);
}

TEST_F(FrontendE2E, UploadsServeOnlyFilesInsideTheUploadDirectory) {
  auto logo = Get("/uploads/logos/acme.png");
  ASSERT_EQ(logo.status, 200);
  EXPECT_EQ(logo.body, "PNGDATA");
  EXPECT_EQ(logo.Header("content-type"), "image/png");
  EXPECT_FALSE(logo.Has("cache-control"));
  // In order: a missing file, a directory, a plain parent step, encoded dots, encoded slashes, an
  // absolute path after the prefix, and the symbolic link. The absolute case matters because
  // joining a base with an absolute std::filesystem path discards the base.
  for (const std::string& path : {std::string("/uploads/logos/missing.png"), std::string("/uploads/logos/"),
                                  std::string("/uploads/../secret.txt"), std::string("/uploads/%2e%2e/secret.txt"),
                                  std::string("/uploads/logos/..%2f..%2fsecret.txt"),
                                  "/uploads/" + (dir_ / "secret.txt").string(), std::string("/uploads/escape.txt")}) {
    auto r = Get(path);
    // Refused paths fall through to the front end's root page, so the status is 200 and only the
    // body shows that the file was not served.
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << path;
    EXPECT_NE(r.body.find("<html>root</html>"), std::string::npos) << path;
  }
}

TEST_F(FrontendE2E, ContentSecurityPolicyOfPagesAssetsTheAPIAndUploads) {
  // The lambda is called at once with an empty string, so script-src here allows 'self' alone,
  // with no inline script hashes.
  const std::string policy = [](const std::string& scripts) {
    return "default-src 'self'; script-src 'self'" + scripts +
           "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'self'; worker-src "
           "'self' blob:; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'self'";
  }("");
  // The page's two inline scripts that run, each once, by their SHA-256; its
  // JSON data block and its script by address need none.
  const std::string scripted =
      "default-src 'self'; script-src 'self' 'sha256-WpNQcWxgTJamkluTtRGYllok20MyGquJpWh9YXWGA4E=' "
      "'sha256-Wh9AweaFblmACW9kMOGwK1yqrRfPNZFzYPqmKzzcvj8='; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "font-src 'self'; connect-src 'self'; worker-src 'self' blob:; object-src 'none'; base-uri 'self'; "
      "form-action 'self'; frame-ancestors 'self'";
  // Used for answers that are not pages, including the 404 for a missing payload, even though that
  // path belongs to the front end.
  const std::string api = "default-src 'none'; frame-ancestors 'self'";
  struct Case {
    std::string path;
    probe::Headers headers;
    std::string csp;
  } cases[] = {
      {"/scripted/", {}, scripted},
      {"/", {}, policy},
      {"/dashboard", {}, policy},
      {"/dashboard", {{"RSC", "1"}}, policy},
      {"/cluster/123", {}, policy},
      {"/_next/static/app.js", {}, policy},  // a worker's script is governed by its own answer's policy
      {"/no/such/page", {}, policy},
      {"/no/such/page", {{"RSC", "1"}}, api},
      {"/api/v1/no/such/route", {}, api},
      {"/api/unknown", {}, api},
      {"/uploads/logos/acme.png", {}, "sandbox"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.path, c.headers);
    // Compared as a whole string, so a reordered or added directive fails the test too.
    EXPECT_EQ(r.Header("content-security-policy"), c.csp) << c.path;
    // The other security headers stay on every answer.
    EXPECT_EQ(r.Header("x-frame-options"), "SAMEORIGIN") << c.path;
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff") << c.path;
    EXPECT_EQ(r.Header("cross-origin-opener-policy"), "same-origin") << c.path;
  }
  EXPECT_FALSE(Get("/livez").Has("content-security-policy")) << "the health check comes before the headers";
}

}  // namespace
}  // namespace nq::e2e
