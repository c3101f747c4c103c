// PNG and JPEG decoding and encoding for uploaded images, over libpng and
// libjpeg-turbo. The dimensions an image declares are read from its header
// (PNG IHDR, JPEG frame header) before anything is decoded, and an image above
// kMaxImageDimension on either side or kMaxImagePixels in all is refused, so
// a small file cannot make a decode allocate hundreds of MiB. Corrupt or
// truncated input is an error value, never an exit or an abort of the process.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nq::orgmedia {

inline constexpr uint32_t kMaxImageDimension = 8192;
// 16 Mpx: 64 MiB of decoded RGBA, more than any logo needs (a 12 Mpx photo
// still passes).
inline constexpr uint64_t kMaxImagePixels = uint64_t{4096} * 4096;

struct Dimensions {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t Pixels() const { return uint64_t{width} * height; }
};

// The dimensions declared by the header alone ("png: ..." / "jpeg: ..." when
// there is none to read); nothing is decoded.
Result<Dimensions> PNGDimensions(std::string_view data);
Result<Dimensions> JPEGDimensions(std::string_view data);
// The refusal of dimensions over the limits; no error when they are within.
Error CheckDimensions(Dimensions d);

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
