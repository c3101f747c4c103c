#include "core/cookies.h"
#include "core/hostconfig.h"
#include "core/url.h"

#include <gtest/gtest.h>

namespace nq {
namespace {

TEST(HostConfig, LoadAcceptsAndRefuses) {
  struct Case {
    const char* pub;
    const char* fe;
    const char* err;  // nullptr: accepted
    const char* public_url;
    const char* frontend_url;
  } cases[] = {
      {"", "https://app.example", nullptr, "", ""},
      {"https://nq.example///", "", nullptr, "https://nq.example", "https://nq.example"},
      {"https://nq.example/", "https://ui.example/", nullptr, "https://nq.example", "https://ui.example"},
      {"http://h:8181/base/", "", nullptr, "http://h:8181/base", "http://h:8181/base"},
      {"localhost:8181", "", "public-url \"localhost:8181\" must include scheme and host", "", ""},
      {"nqdb", "", "public-url \"nqdb\" must include scheme and host", "", ""},
      {"/only/path", "", "public-url \"/only/path\" must include scheme and host", "", ""},
      {"://x", "", "parse public-url \"://x\": parse \"://x\": missing protocol scheme", "", ""},
      {"http://h:x/", "", "parse public-url \"http://h:x/\": parse \"http://h:x/\": invalid port \":x\" after host", "", ""},
      {"http://a b/", "", "parse public-url \"http://a b/\": parse \"http://a b/\": invalid character \" \" in host name", "", ""},
      {"https://ok.example", "ui.example", "user-frontend-url \"ui.example\" must include scheme and host", "", ""},
      {"https://ok.example", "http://[::1", "parse user-frontend-url \"http://[::1\": parse \"http://[::1\": missing ']' in host", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pub);
    auto r = hostconfig::Load(c.pub, c.fe, ".example");
    if (c.err) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->PublicURL(), c.public_url);
    EXPECT_EQ(r->FrontendURL(), c.frontend_url);
    EXPECT_EQ(r->CookieDomain(), ".example");
  }
}

TEST(HostConfig, UrlPartsAndPort) {
  auto u = url::Parse("HTTPS://user@[::1]:8443/a%20b?x=1#frag");
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->path, "/a b");
  EXPECT_EQ(u->String(), "https://user@[::1]:8443/a%20b?x=1#frag");
  auto opaque = url::Parse("localhost:8181");
  ASSERT_TRUE(opaque.ok());
  EXPECT_EQ(opaque->scheme, "localhost");
  EXPECT_EQ(opaque->host, "");
  EXPECT_FALSE(url::Parse("http://x/%zz").ok());
  EXPECT_FALSE(url::Parse("http://x/\n").ok());
}

TEST(Cookies, NamesFollowThePort) {
  EXPECT_EQ(cookies::Session(), "sessionid");  // before Init
  EXPECT_EQ(cookies::CSRF(), "csrf_token");
  struct Case {
    int port;
    const char* session;
    const char* csrf;
  } cases[] = {{0, "sessionid", "csrf_token"},       {80, "sessionid", "csrf_token"},
               {443, "sessionid", "csrf_token"},     {8181, "sessionid_8181", "csrf_token_8181"},
               {8443, "sessionid_8443", "csrf_token_8443"}};
  for (const auto& c : cases) {
    cookies::Init(c.port);
    EXPECT_EQ(cookies::Session(), c.session);
    EXPECT_EQ(cookies::CSRF(), c.csrf);
  }
  cookies::Init(0);
}

}  // namespace
}  // namespace nq
