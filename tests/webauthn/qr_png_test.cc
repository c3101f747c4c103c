#include "accounts/webauthn/qr_png.h"

#include <gtest/gtest.h>
#include <png.h>
#include <qrencode.h>

#include <vector>

namespace nq::webauthn {
namespace {

struct Gray {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  uint8_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

Gray DecodePng(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
  image.format = PNG_FORMAT_GRAY;
  Gray g{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  g.pixels.resize(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, g.pixels.data(), 0, nullptr)) << image.message;
  return g;
}

// The image is 200 × 200, pure black and white, and each module of the code
// (found again with the encoder) covers a square of its own colour, centred
// inside a white quiet zone.
TEST(QRPng, ModulesScaledIntoTheImage) {
  const std::string uri =
      "otpauth://totp/Norquill:ada@example.com?algorithm=SHA1&digits=6&issuer=Norquill&period=30&secret="
      "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  auto png = QRPng(uri, 200);
  ASSERT_TRUE(png.ok()) << png.error().Message();
  ASSERT_EQ(png->substr(1, 3), "PNG");
  Gray g = DecodePng(*png);
  ASSERT_EQ(g.width, 200);
  ASSERT_EQ(g.height, 200);

  QRcode* qr = QRcode_encodeString(uri.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  ASSERT_NE(qr, nullptr);
  const int n = qr->width;
  const int scale = 200 / (n + 8);
  const int offset = (200 - n * scale) / 2;
  ASSERT_GE(offset, 4 * scale);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 200; ++x) {
      int mx = (x - offset) / scale, my = (y - offset) / scale;
      bool inside = x >= offset && y >= offset && mx < n && my < n;
      uint8_t want = inside && (qr->data[my * n + mx] & 1) ? 0 : 255;
      ASSERT_EQ(g.at(x, y), want) << "pixel " << x << "," << y;
    }
  QRcode_free(qr);
}

TEST(QRPng, RefusesWhatCannotBeDrawn) {
  EXPECT_FALSE(QRPng(std::string(5000, 'a'), 200).ok());  // beyond any QR version
  EXPECT_FALSE(QRPng(std::string(2000, 'a'), 100).ok());  // too many modules for the size
  EXPECT_FALSE(QRPng("a", 0).ok());
}

}  // namespace
}  // namespace nq::webauthn
