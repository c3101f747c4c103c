// The one base64 of the server: round trips over every tail length, the
// refusals with the byte they name, and line breaks only where asked for.
#include "core/base64.h"

#include <gtest/gtest.h>

namespace nq {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  EXPECT_EQ(base64::Encode(""), "");
  EXPECT_EQ(base64::Encode("f"), "Zg==");
  EXPECT_EQ(base64::Encode("fo"), "Zm8=");
  EXPECT_EQ(base64::Encode("foo"), "Zm9v");
  for (size_t n : {0, 1, 2, 3, 254, 255, 256}) {
    const std::string in = bytes.substr(0, n);
    auto out = base64::Decode(base64::Encode(in));
    ASSERT_TRUE(out.ok()) << n;
    EXPECT_EQ(*out, in) << n;
  }
}

TEST(Base64, RefusesWhatIsNotPaddedBase64) {
  struct Case {
    std::string text;
    bool skip_line_breaks;
    std::string error;  // empty: decodes to "foob"
  } cases[] = {
      {"Zm9vYg==", false, ""},
      {"Zm9v\r\nYg==\n", true, ""},
      {"Zm9v\nYg==", false, "illegal base64 data at input byte 4"},
      {"Zm9vYg=", false, "illegal base64 data at input byte 7"},
      {"Zm9vY===", false, "illegal base64 data at input byte 8"},
      {"Zm9vYg==Zg==", false, "illegal base64 data at input byte 8"},
      {"Zm9v-g==", false, "illegal base64 data at input byte 4"},
      {std::string("Zm9v\0g==", 8), false, "illegal base64 data at input byte 4"},
  };
  for (const auto& tc : cases) {
    auto out = base64::Decode(tc.text, tc.skip_line_breaks);
    if (tc.error.empty()) {
      ASSERT_TRUE(out.ok()) << tc.text << ": " << out.error().Message();
      EXPECT_EQ(*out, "foob");
    } else {
      ASSERT_FALSE(out.ok()) << tc.text;
      EXPECT_EQ(out.error().Message(), tc.error) << tc.text;
    }
  }
}

}  // namespace
}  // namespace nq
