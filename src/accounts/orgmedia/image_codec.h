// PNG and JPEG decoding and encoding for uploaded images, over libpng and
// libjpeg-turbo. Decoders read the declared dimensions from the header and
// refuse anything above kMaxImageDimension on either side before any pixel is
// decoded. Corrupt or truncated input is an error value, never an exit or an
// abort of the process.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nq::orgmedia {

inline constexpr uint32_t kMaxImageDimension = 8192;

// Decoded pixels, 8 bits per sample, rows top to bottom without padding.
struct Image {
  enum class Layout { kGray, kGrayAlpha, kRGB, kRGBA, kCMYK };
  uint32_t width = 0;
  uint32_t height = 0;
  Layout layout = Layout::kRGB;
  std::vector<uint8_t> pixels;

  int Channels() const;
};

// The PNG is read through its end chunk; palettes and low bit depths are
// expanded, transparency becomes an alpha channel, 16-bit samples are
// reduced to 8 bits.
Result<Image> DecodePNG(std::string_view data);
// Default compression; metadata is not carried over.
Result<std::string> EncodePNG(const Image& img);

// Grayscale stays grayscale, CMYK and YCCK come out as CMYK, everything else as
// RGB. Damaged entropy data (a premature end, a missing marker) fails the
// decode instead of being padded.
Result<Image> DecodeJPEG(std::string_view data);
Result<std::string> EncodeJPEG(const Image& img, int quality);

}  // namespace nq::orgmedia
