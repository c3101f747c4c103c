// The embedded front end (over a fixture tree embedded the way the real one
// is) and the uploads route.
#include "core/uuid.h"
#include "api/frontend/frontend.h"
#include "api/frontend/page_policy.h"
#include "routes_server.h"

#include <filesystem>
#include <fstream>

namespace nq::testing {
// Exercises the embedded front end through a live server and through its pieces called directly
// (redirect table, bracket shells, MIME types, cache policy, script hashes), then the uploads
// route mounted ahead of it. The server tests mount first, start afterwards and compare status,
// body and headers. A path that resolves to nothing gets the root page with status 200, so several
// tests recognise a refusal by that page's body and not by a 404.
const embed::Tree& FixtureFrontendTree();
}

namespace nq::routes::testing {

// The handlers under test are the frontend area's.
using namespace nq::frontend;
namespace {

namespace fs = std::filesystem;

constexpr const char* kRevalidate = "public, max-age=0, must-revalidate";
constexpr const char* kHour = "public, max-age=3600";
constexpr const char* kYear = "public, max-age=31536000, immutable";
constexpr const char* kHtml = "text/html; charset=utf-8";

class FrontendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MountFrontend(server.app(), nq::testing::FixtureFrontendTree());
    server.Start();
  }
  TestServer server;
};

// Some rows show a rule by contrast. The RSC header counts only when it is exactly "1"; "true"
// gets the HTML page. A shell stands for one path segment, so /cluster/123 finds it and
// /cluster/123/deeper falls back to the root page. Redirect captures can be reordered and reused:
// /perm/sam/42/rest becomes /p/42/sam?from=sam.
TEST_F(FrontendTest, ResolvesPathsToFilesPagesRedirectsShellsAndTheRootPage) {
  // An empty body, type or cache is not checked for that row. An empty location is compared like
  // any other, so those rows also prove that no redirect was sent.
  struct Case {
    std::string path;
    Headers headers;
    int status;
    std::string body, type, cache, location;
  } cases[] = {
      {"/", {}, 200, "<html>root</html>", kHtml, kRevalidate, ""},
      {"/dashboard", {}, 200, "<html>dashboard</html>", kHtml, kRevalidate, ""},
      {"/dashboard/", {}, 200, "<html>dashboard</html>", kHtml, kRevalidate, ""},
      {"/dashboard", {{"RSC", "1"}}, 200, "dashboard-payload", "text/x-component", kHour, ""},
      {"/", {{"RSC", "1"}}, 200, "root-payload", "text/x-component", kHour, ""},
      {"/dashboard", {{"RSC", "true"}}, 200, "<html>dashboard</html>", kHtml, kRevalidate, ""},
      {"/settings", {{"RSC", "1"}}, 404, "rsc payload not found", "", "no-store, must-revalidate", ""},
      {"/_next/static/app.js", {}, 200, "console.log(1)", "application/javascript", kYear, ""},
      {"/_next/static/app.css", {}, 200, "body{}", "text/css", kYear, ""},
      {"/_next/static/gone.js", {}, 200, "<html>root</html>", kHtml, kRevalidate, ""},
      {"/_next/old", {}, 200, "<html>root</html>", kHtml, kRevalidate, ""},  // never redirected
      {"/docs/data.json", {}, 200, "{\"a\":1}", "application/json", kHour, ""},
      {"/favicon.ico", {}, 200, "ico", "image/x-icon", kHour, ""},
      {"/redirects.json", {}, 200, "", "application/json", kHour, ""},
      {"/no/such/page", {}, 200, "<html>root</html>", kHtml, kRevalidate, ""},
      {"/old/abc", {}, 307, "", "", "", "/new/abc"},
      {"/perm/sam/42/rest", {}, 308, "", "", "", "/p/42/sam?from=sam"},
      {"/cluster/123", {}, 200, "<html>cluster shell</html>", kHtml, kRevalidate, ""},
      {"/cluster/123/deeper", {}, 200, "<html>root</html>", kHtml, kRevalidate, ""},
      {"/dashboard/../index.rsc", {}, 200, "<html>root</html>", kHtml, kRevalidate, ""},
      {"/%2e%2e/secret", {}, 200, "<html>root</html>", kHtml, kRevalidate, ""},
  };
  for (const auto& c : cases) {
    Reply r = server.Do("GET", c.path, c.headers);
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (!c.type.empty()) {
      EXPECT_EQ(r.Header("content-type"), c.type);
    }
    if (!c.cache.empty()) {
      EXPECT_EQ(r.Header("cache-control"), c.cache);
    }
    EXPECT_EQ(r.Header("location"), c.location);
    // One URL yields a page or a payload depending on the RSC request header, so a cache must keep
    // the two apart. Every answer in the table but the redirects has to say so, the 404 for a
    // missing payload included.
    if (c.status != 307 && c.status != 308) {
      EXPECT_EQ(r.Header("vary"), "RSC");
    }
  }
}

TEST_F(FrontendTest, LeavesTheApiAndHealthChecksAlone) {
  // The root page fallback would turn these into 200 with HTML, which would make an unknown API
  // path or an absent health check look fine to its caller.
  for (const char* path : {"/api/v1/nothing", "/api/", "/livez", "/readyz"}) {
    Reply r = server.Do("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body.find("root"), std::string::npos) << path;
  }
}

TEST(FrontendMount, PlaceholderOnlyBuildServesNothing) {
  const embed::File files[] = {{"ui/.gitkeep", ""}};
  static const embed::Tree tree(files, 1);
  TestServer server;
  MountFrontend(server.app(), tree);
  server.Start();
  EXPECT_EQ(server.Do("GET", "/").status, 404);
}

TEST(FrontendRedirects, MalformedTableGivesNoRedirectsButTheRestWorks) {
  // Valid JSON of the wrong shape: an object where the loader takes a list of entries. It must
  // fail as a parse error, not as an empty table.
  static const embed::File files[] = {{"index.html", "root"}, {"redirects.json", "{\"regex\": 1}"}};
  embed::Tree tree(files, 2);
  auto loaded = LoadEmbedRedirects(tree);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().Message().rfind("parsing embedded redirects.json: ", 0), 0u);

  // A status code written as a string is refused, not converted.
  static const embed::File bad_type[] = {{"redirects.json", R"([{"regex":"^/a","statusCode":"308"}])"}};
  EXPECT_FALSE(LoadEmbedRedirects(embed::Tree(bad_type, 1)).ok());
  // The count of 1 leaves only index.html in the tree. A missing table is an empty list and no
  // error, unlike a malformed one.
  EXPECT_TRUE(LoadEmbedRedirects(embed::Tree(files, 1))->empty());  // no table at all

  TestServer server;
  // Built from the tree with the malformed table: the failure costs the redirects, while unknown
  // paths still reach the root page.
  server.app().Use(EmbeddedFrontendHandler(tree));
  server.Start();
  Reply r = server.Do("GET", "/anything");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "root");
}

TEST(FrontendRedirects, FirstMatchingEntryWinsAndPlaceholdersNeedTheirGroup) {
  static const embed::File files[] = {{"redirects.json", R"json([
      {"regex":"/a/(x)","destination":"/one/:p/:q","params":["p","q"],"statusCode":301},
      {"regex":"/a/","destination":"/two","params":[],"statusCode":308}])json"}};
  auto table = LoadEmbedRedirects(embed::Tree(files, 1)).value();
  ASSERT_EQ(table.size(), 2u);
  // The pattern is searched for anywhere in the path, so the "/a/x" inside /pre/a/x/post is
  // enough. Params name the capture groups by position: p is group 1 and becomes x, q would be
  // group 2 and stays as written.
  auto first = MatchEmbedRedirect(table, "/pre/a/x/post");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "/one/x/:q");  // :q has no group 2
  // The table says 301 but the match gives 307; the 308 of the second entry is kept.
  EXPECT_EQ(first->second, 307);
  // The first pattern accepts only x after /a/, so this path moves on to the second entry. /a/x
  // fits both, and there the order of the table decides.
  auto second = MatchEmbedRedirect(table, "/a/y");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, "/two");
  EXPECT_EQ(second->second, 308);
  // This path contains /a/x and would fit the first entry; its /_next/ prefix is what exempts it.
  EXPECT_FALSE(MatchEmbedRedirect(table, "/_next/a/x"));
  EXPECT_FALSE(MatchEmbedRedirect(table, "/b"));
}

TEST(FrontendPieces, ShellsMimeTypesAndCachePolicy) {
  static const embed::File files[] = {  // sorted by name, as the embedding step writes them
      {"[root]/index.html", "r"}, {"a/[id]/index.html", "s"}, {"a/[slug]/index.html", "t"},
      {"a/b/index.html", "b"},    {"c/[nopage]/other.txt", "x"},
  };
  embed::Tree tree(files, std::size(files));
  // Both [id] and [slug] could stand for zzz; the first in the tree's order is taken.
  EXPECT_EQ(BracketShellFor(tree, "a/zzz"), "a/[id]/index.html");
  EXPECT_EQ(BracketShellFor(tree, "top"), "[root]/index.html");
  // A bracketed name needs a segment to stand for, so neither the empty path nor the empty segment
  // in "a//1" finds a shell.
  EXPECT_FALSE(BracketShellFor(tree, ""));
  EXPECT_FALSE(BracketShellFor(tree, "c/1"));      // the bracketed sibling has no page
  EXPECT_FALSE(BracketShellFor(tree, "none/1"));   // no such parent
  EXPECT_FALSE(BracketShellFor(tree, "a//1"));

  EXPECT_EQ(MimeTypeForPath("x.woff2"), "font/woff2");
  EXPECT_EQ(MimeTypeForPath("x.woff"), "font/woff");
  EXPECT_EQ(MimeTypeForPath("x.svg"), "image/svg+xml");
  // Extensions are matched by exact case, and unknown ones get the generic binary type.
  EXPECT_EQ(MimeTypeForPath("x.HTML"), "application/octet-stream");
  EXPECT_EQ(MimeTypeForPath("x.map"), "application/octet-stream");
  // The folder outranks the extension: an .html file would be revalidated anywhere else, but under
  // _next/static it is kept for a year.
  EXPECT_EQ(CacheControlForPath("_next/static/page.html"), kYear);
  EXPECT_EQ(CacheControlForPath("a/index.html"), kRevalidate);
  EXPECT_EQ(CacheControlForPath("a/index.rsc"), kHour);
}

// Gives each test its own directory with a file to serve, a secret next to the upload folder and a
// link leading out to it. The front end is mounted after the uploads route, so a request that
// route passes on ends in the recognisable body "frontend-root".
class UploadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("nq-uploads-" + Uuid::New().String());
    fs::create_directories(base / "uploads" / "logos");
    // The stream is a temporary, so the file is written and closed by the end of the statement,
    // before a request can read it.
    std::ofstream(base / "uploads" / "logos" / "acme.png") << "PNGDATA";
    std::ofstream(base / "secret.txt") << "SECRET";
    // The link's own path lies inside the upload folder and only its target does not, so checking
    // the requested path alone would let it through.
    fs::create_symlink(base / "secret.txt", base / "uploads" / "escape.txt");
    // Static because requests arrive after SetUp has returned and its locals are gone.
    static const embed::File files[] = {{"ui/index.html", "frontend-root"}};
    static const embed::Tree tree(files, 1);
    MountUploads(server.app(), (base / "uploads").string());
    MountFrontend(server.app(), tree);
    server.Start();
  }
  void TearDown() override { fs::remove_all(base); }
  fs::path base;
  TestServer server;
};

// A hash covers the text between the tags, so the same script gives the same value whatever the
// case or attributes of its tag. Scripts with a src and blocks of type application/json add
// nothing, while an import map does.
TEST(FrontendPolicy, HashesTheInlineScriptsABrowserRuns) {
  const std::string a = "'sha256-WpNQcWxgTJamkluTtRGYllok20MyGquJpWh9YXWGA4E='";  // window.a=1
  const std::string empty = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";
  // The whole list is compared, so a repeated or surplus hash fails as much as a missing one.
  struct Case {
    std::string html;
    std::vector<std::string> hashes;
  } cases[] = {
      {"<html>no script</html>", {}},
      {"<script>window.a=1</script>", {a}},
      {"<SCRIPT data-mantine-script=\"true\">window.a=1</Script>", {a}},
      {"<script>window.a=1</script><p></p><script>window.a=1</script>", {a}},  // each once
      {"<script></script>", {empty}},
      {"<script type=\"module\">window.a=1</script><script type='text/javascript'>window.a=1</script>", {a}},
      {"<script type=\"importmap\">window.a=1</script>", {a}},
      {"<script src=\"/x.js\"></script><script defer src=/x.js></script>", {}},
      {"<script id=\"__NEXT_DATA__\" type=\"application/json\">{}</script>", {}},
      {"<script data-src=\"/x.js\">window.a=1</script>", {a}},  // an attribute that only ends in "src"
      {"<scripts>window.a=1</scripts><noscript>x</noscript>", {}},
      {"<script>window.a=1", {a}},  // unterminated: up to the end
  };
  for (const auto& c : cases) EXPECT_EQ(InlineScriptHashes(c.html), c.hashes) << c.html;
}

TEST(FrontendPolicy, EachPageListsOnlyItsOwnScripts) {
  // Policies are looked up by names relative to ui, hence the Sub call.
  auto policies = LoadFrontendPolicies(nq::testing::FixtureFrontendTree().Sub("ui"));
  // A page without inline scripts and a file that is not a page both get the default policy.
  EXPECT_EQ(policies->For("index.html"), FrontendPolicy());
  EXPECT_EQ(policies->For("_next/static/app.js"), FrontendPolicy());
  EXPECT_EQ(policies->For("scripted/index.html"),
            FrontendPolicy({"'sha256-WpNQcWxgTJamkluTtRGYllok20MyGquJpWh9YXWGA4E='",
                            "'sha256-Wh9AweaFblmACW9kMOGwK1yqrRfPNZFzYPqmKzzcvj8='"}));
}

TEST_F(UploadsTest, ServesFilesOfTheUploadDirectoryOnly) {
  Reply r = server.Do("GET", "/uploads/logos/acme.png");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "PNGDATA");
  EXPECT_EQ(r.Header("content-type"), "image/png");
  EXPECT_FALSE(r.Has("cache-control"));

  // Missing files, directories and every way out fall through to the front end.
  const std::string absolute = "/uploads/" + base.string() + "/secret.txt";  // "/uploads//tmp/..."
  // The climb out is tried with plain dots, with encoded dots and with encoded slashes, so a check
  // made before decoding would miss some of them.
  for (const std::string& path : {std::string("/uploads/logos/missing.png"), std::string("/uploads/logos/"),
                                  std::string("/uploads/../secret.txt"), std::string("/uploads/%2e%2e/secret.txt"),
                                  std::string("/uploads/logos/..%2f..%2fsecret.txt"), absolute,
                                  std::string("/uploads/escape.txt")}) {
    Reply x = server.Do("GET", path);
    EXPECT_EQ(x.status, 200) << path;
    EXPECT_EQ(x.body, "frontend-root") << path;
  }
}

// Uploaded files never run as pages of the site: active types download, and
// every file is sandboxed.
TEST_F(UploadsTest, ActiveFilesAreSandboxedAttachments) {
  // page.HTM shows that the extension is matched here without regard to case, unlike in
  // MimeTypeForPath.
  struct Case {
    std::string name;
    bool attachment;
  } cases[] = {
      {"page.html", true}, {"page.HTM", true}, {"image.svg", true}, {"feed.xml", true},
      {"app.js", true},    {"app.mjs", true},  {"logo.png", false}, {"notes.txt", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every file gets the same content, so the name alone can account for the different
    // dispositions.
    std::ofstream(base / "uploads" / tc.name) << "<script>alert(1)</script>";
    Reply r = server.Do("GET", "/uploads/" + tc.name);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-security-policy"), "sandbox");
    EXPECT_EQ(r.Header("content-disposition"), tc.attachment ? "attachment" : "");
  }
}

TEST(UploadsMount, EmptyDirectoryMountsNothing) {
  TestServer server;
  MountUploads(server.app(), "");
  server.Start();
  // No front end is mounted here to catch the request, so a missing uploads route shows as 404.
  EXPECT_EQ(server.Do("GET", "/uploads/x").status, 404);
}

}  // namespace
}  // namespace nq::routes::testing
