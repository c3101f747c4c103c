// The organisation logo upload of the real nqdb against an image that is
// small on disk but huge in pixels: refused from its header, before a decode.
#include "../orgmedia/test_images.h"
#include "org_e2e_helpers.h"

#include <nlohmann/json.hpp>

namespace nq::e2e {
namespace {

using nlohmann::json;

class LogoLimitsE2E : public BackendTest {};

TEST_P(LogoLimitsE2E, ImageOverThePixelLimitIsRefusedFromItsHeader) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const probe::Headers admin = SignIn(s);
  const std::string tenant = s.Sql("SELECT user_tenant FROM users WHERE email='" + std::string(kAdminEmail) + "'");
  auto upload = [&](const std::string& bytes) {
    const std::string b = "nqboundary";
    const std::string body = "--" + b +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"logo.png\"\r\n"
                             "Content-Type: image/png\r\n\r\n" +
                             bytes + "\r\n--" + b + "--\r\n";
    return s.Do("POST", "/api/v1/org/logo/",
                {{"sessionid", admin[0].second}, {"Content-Type", "multipart/form-data; boundary=" + b}}, body);
  };

  // A quarter of a megabyte that decodes to 256 MiB.
  const std::string huge = orgmedia::testing::MakeSolidPNG(8192, 8192);
  ASSERT_LT(huge.size(), 300u * 1024);
  probe::Reply r = upload(huge);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(ErrorText(r), "could not decode image: image dimensions 8192x8192 exceed the limit of 16777216 pixels");
  EXPECT_EQ(s.Sql("SELECT count(*) FROM tenants WHERE id='" + tenant + "' AND logo_url IS NULL"), "1");

  r = upload(orgmedia::testing::MakeSolidPNG(64, 32));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(json::parse(r.body)["logo_url"], "/uploads/orgs/" + tenant + "/logo.png");
}

INSTANTIATE_TEST_SUITE_P(Backends, LogoLimitsE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
