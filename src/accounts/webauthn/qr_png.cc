/*
 * Turns text into the bytes of a PNG in memory: libqrencode yields a matrix of modules, these are
 * painted into a buffer of one grey byte per pixel, and libpng encodes that buffer.
 */
#include "accounts/webauthn/qr_png.h"

#include <png.h>
#include <qrencode.h>

#include <memory>
#include <vector>

namespace nq::webauthn {
namespace {

constexpr int kQuietZone = 4;  // modules of white around the code
constexpr uint8_t kBlack = 0, kWhite = 255;

}  // namespace

Result<std::string> QRPng(std::string_view text, int size) {
  // The encoder takes a C string and would stop at the first NUL, giving a code for truncated
  // text.
  if (text.find('\0') != std::string_view::npos) return NewError("QR text holds a NUL byte");
  if (size <= 0 || size > 4096) return NewError("QR image size out of range");
  std::string input(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
  if (!qr) return NewError("text does not fit a QR code");
  const int modules = qr->width;
  // Rounding down leaves the spare pixels to the margin: 21 modules at size 256 give scale 256 /
  // 29 = 8 and offset (256 - 168) / 2 = 44.
  const int scale = size / (modules + 2 * kQuietZone);
  if (scale < 1) return Errorf("a QR code of {} modules does not fit {} pixels", modules, size);
  const int offset = (size - modules * scale) / 2;

  std::vector<uint8_t> pixels(static_cast<size_t>(size) * size, kWhite);
  for (int my = 0; my < modules; ++my) {
    for (int mx = 0; mx < modules; ++mx) {
      if (!(qr->data[my * modules + mx] & 1)) continue;
      for (int y = 0; y < scale; ++y) {
        uint8_t* row = &pixels[static_cast<size_t>(offset + my * scale + y) * size + offset + mx * scale];
        std::fill(row, row + scale, kBlack);
      }
    }
  }

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t len = 0;
  // With a null buffer this call only reports the needed length in `len`; the second call writes
  // the image.
  if (!png_image_write_to_memory(&image, nullptr, &len, 0, pixels.data(), 0, nullptr))
    return Errorf("encoding PNG: {}", image.message);
  std::string out(len, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &len, 0, pixels.data(), 0, nullptr))
    return Errorf("encoding PNG: {}", image.message);
  out.resize(len);
  return out;
}

}  // namespace nq::webauthn
