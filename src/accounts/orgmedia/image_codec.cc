#include "accounts/orgmedia/image_codec.h"

#include <fmt/format.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

namespace nq::orgmedia {

namespace {

Error TooLarge(uint32_t w, uint32_t h) {
  if (w > kMaxImageDimension || h > kMaxImageDimension) {
    return Errorf("image dimensions {}x{} exceed the {}x{} limit", w, h, kMaxImageDimension, kMaxImageDimension);
  }
  return Errorf("image dimensions {}x{} exceed the limit of {} pixels", w, h, kMaxImagePixels);
}

bool WithinLimits(uint32_t w, uint32_t h) {
  return w <= kMaxImageDimension && h <= kMaxImageDimension && uint64_t{w} * h <= kMaxImagePixels;
}

bool DimensionsAllowed(uint32_t w, uint32_t h) { return w > 0 && h > 0 && WithinLimits(w, h); }

uint32_t BigEndian(std::string_view data, size_t at, size_t bytes) {
  uint32_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
  return v;
}

// ---------------------------------------------------------------- PNG
//
// libpng reports errors by longjmp to the jump buffer of its struct. Every
// value that must survive the jump lives in one heap object whose pointer is
// fixed before setjmp, so nothing read after the jump was changed in a
// register only.

struct PngIo {
  std::string_view in;
  size_t pos = 0;
  std::string out;
  std::string message;  // the last error libpng raised
};

void PngError(png_structp png, png_const_charp msg) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  io->message = msg ? msg : "png error";
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

void PngRead(png_structp png, png_bytep buf, png_size_t n) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  if (io->in.size() - io->pos < n) png_error(png, "unexpected end of file");
  std::memcpy(buf, io->in.data() + io->pos, n);
  io->pos += n;
}

void PngWrite(png_structp png, png_bytep buf, png_size_t n) {
  static_cast<PngIo*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(buf), n);
}

void PngFlush(png_structp) {}

// The PNG colour type of a layout; -1 for CMYK, which PNG cannot hold. (A
// function rather than a local: values computed before setjmp and read after
// it must not live in registers.)
int PngColorType(Image::Layout l) {
  switch (l) {
    case Image::Layout::kGray: return PNG_COLOR_TYPE_GRAY;
    case Image::Layout::kGrayAlpha: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case Image::Layout::kRGB: return PNG_COLOR_TYPE_RGB;
    case Image::Layout::kRGBA: return PNG_COLOR_TYPE_RGB_ALPHA;
    case Image::Layout::kCMYK: return -1;
  }
  return -1;
}

struct PngDecode {
  PngIo io;
  Image img;
  std::vector<png_bytep> rows;
  bool too_large = false;
};

}  // namespace

Error CheckDimensions(Dimensions d) {
  if (WithinLimits(d.width, d.height)) return Error();
  return TooLarge(d.width, d.height);
}

Result<Dimensions> PNGDimensions(std::string_view data) {
  // The signature, then IHDR as the first chunk: length 13, type, width, height.
  constexpr size_t kIhdrEnd = 8 + 8 + 13;
  if (data.size() < kIhdrEnd || data.substr(8, 8) != std::string_view("\0\0\0\x0dIHDR", 8)) {
    return NewError("png: missing IHDR chunk");
  }
  return Dimensions{BigEndian(data, 16, 4), BigEndian(data, 20, 4)};
}

Result<Dimensions> JPEGDimensions(std::string_view data) {
  // Markers after the start of image: each is 0xFF (fill bytes 0xFF may
  // repeat) and a code; all but SOI, TEM and RSTn carry a big-endian length
  // that counts itself. The frame header (SOF0 to SOF15 but DHT, JPG and DAC)
  // holds the precision, the height and the width.
  if (data.size() < 2 || BigEndian(data, 0, 2) != 0xFFD8) return NewError("jpeg: missing start of image");
  size_t at = 2;
  for (;;) {
    if (at >= data.size() || static_cast<unsigned char>(data[at]) != 0xFF) {
      return NewError("jpeg: no frame header before the image data");
    }
    while (at < data.size() && static_cast<unsigned char>(data[at]) == 0xFF) ++at;
    if (at >= data.size()) return NewError("jpeg: no frame header before the end of the file");
    const unsigned code = static_cast<unsigned char>(data[at++]);
    if (code == 0x01 || code == 0xD8 || (code >= 0xD0 && code <= 0xD7)) continue;
    if (code == 0xDA || code == 0xD9) return NewError("jpeg: no frame header before the image data");
    if (data.size() - at < 2) return NewError("jpeg: no frame header before the end of the file");
    const size_t length = BigEndian(data, at, 2);
    if (length < 2 || data.size() - at < length) return NewError("jpeg: marker segment runs past the end of the file");
    const bool frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
    if (frame) {
      if (length < 8) return NewError("jpeg: frame header too short");
      return Dimensions{BigEndian(data, at + 5, 2), BigEndian(data, at + 3, 2)};
    }
    at += length;
  }
}

int Image::Channels() const {
  switch (layout) {
    case Layout::kGray: return 1;
    case Layout::kGrayAlpha: return 2;
    case Layout::kRGB: return 3;
    case Layout::kRGBA:
    case Layout::kCMYK: return 4;
  }
  return 0;
}

Result<Image> DecodePNG(std::string_view data) {
  auto st = std::make_unique<PngDecode>();
  st->io.in = data;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st->io, PngError, PngWarning);
  if (!png) return NewError("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return NewError("png: out of memory");
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    if (st->too_large) return TooLarge(st->img.width, st->img.height);
    return Errorf("png: {}", st->io.message);
  }
  png_set_read_fn(png, &st->io, PngRead);
  // libpng's own ceiling, a second guard behind the check below.
  png_set_user_limits(png, kMaxImageDimension, kMaxImageDimension);
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);

  // The header is checked by hand first so that an oversized image is named
  // as such rather than by libpng's generic limit message.
  if (auto d = PNGDimensions(data); d.ok() && CheckDimensions(*d)) {
    st->img.width = d->width;
    st->img.height = d->height;
    st->too_large = true;
    png_error(png, "image too large");
  }

  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, color = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &color, nullptr, nullptr, nullptr);
  if (!DimensionsAllowed(w, h)) {
    st->img.width = w;
    st->img.height = h;
    st->too_large = true;
    png_error(png, "image too large");
  }
  png_set_expand(png);  // palette to RGB, gray below 8 bits to 8, tRNS to alpha
  png_set_strip_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  switch (png_get_color_type(png, info)) {
    case PNG_COLOR_TYPE_GRAY: st->img.layout = Image::Layout::kGray; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: st->img.layout = Image::Layout::kGrayAlpha; break;
    case PNG_COLOR_TYPE_RGB: st->img.layout = Image::Layout::kRGB; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: st->img.layout = Image::Layout::kRGBA; break;
    default: png_error(png, "unsupported color type");
  }
  st->img.width = w;
  st->img.height = h;
  const size_t stride = size_t{w} * st->img.Channels();
  if (png_get_rowbytes(png, info) != stride) png_error(png, "unexpected row size");
  st->img.pixels.resize(stride * h);
  st->rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) st->rows[y] = st->img.pixels.data() + stride * y;
  png_read_image(png, st->rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return std::move(st->img);
}

Result<std::string> EncodePNG(const Image& img) {
  if (PngColorType(img.layout) < 0) return NewError("png: CMYK images cannot be written as PNG");
  const size_t stride = size_t{img.width} * img.Channels();
  if (!DimensionsAllowed(img.width, img.height) || img.pixels.size() != stride * img.height) {
    return NewError("png: invalid image buffer");
  }
  auto io = std::make_unique<PngIo>();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, io.get(), PngError, PngWarning);
  if (!png) return NewError("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return NewError("png: out of memory");
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Errorf("png: {}", io->message);
  }
  png_set_write_fn(png, io.get(), PngWrite, PngFlush);
  png_set_IHDR(png, info, img.width, img.height, 8, PngColorType(img.layout), PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < img.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(img.pixels.data() + stride * y));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(io->out);
}

// ---------------------------------------------------------------- JPEG
//
// libjpeg's default error handler ends the process. Ours formats the message
// and longjmps back to the call, which destroys the codec and returns it.

namespace {

struct JpegErr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings about damaged entropy data would otherwise let a truncated or
// corrupt image decode into gray fill; they fail the decode. Other warnings
// (an unknown JFIF revision and the like) and trace messages are ignored.
void JpegEmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_BOGUS_PROGRESSION:
      JpegErrorExit(cinfo);
    default:
      return;
  }
}

void JpegOutputMessage(j_common_ptr) {}

void InstallJpegErrors(JpegErr* err) {
  jpeg_std_error(&err->pub);
  err->pub.error_exit = JpegErrorExit;
  err->pub.emit_message = JpegEmitMessage;
  err->pub.output_message = JpegOutputMessage;
  err->message[0] = '\0';
}

// The JPEG colour space of a layout; JCS_UNKNOWN for layouts with alpha.
J_COLOR_SPACE JpegColorSpace(Image::Layout l) {
  switch (l) {
    case Image::Layout::kGray: return JCS_GRAYSCALE;
    case Image::Layout::kRGB: return JCS_RGB;
    case Image::Layout::kCMYK: return JCS_CMYK;
    case Image::Layout::kGrayAlpha:
    case Image::Layout::kRGBA: return JCS_UNKNOWN;
  }
  return JCS_UNKNOWN;
}

struct JpegDecode {
  jpeg_decompress_struct cinfo;
  JpegErr err;
  Image img;
  bool too_large = false;
};

struct JpegEncode {
  jpeg_compress_struct cinfo;
  JpegErr err;
  unsigned char* buf = nullptr;
  unsigned long size = 0;  // NOLINT: libjpeg's type
};

}  // namespace

Result<Image> DecodeJPEG(std::string_view data) {
  auto st = std::make_unique<JpegDecode>();
  std::memset(&st->cinfo, 0, sizeof st->cinfo);
  InstallJpegErrors(&st->err);
  st->cinfo.err = &st->err.pub;
  if (setjmp(st->err.jump)) {
    jpeg_destroy_decompress(&st->cinfo);
    if (st->too_large) return TooLarge(st->img.width, st->img.height);
    return Errorf("jpeg: {}", st->err.message);
  }
  jpeg_create_decompress(&st->cinfo);
  jpeg_mem_src(&st->cinfo, reinterpret_cast<const unsigned char*>(data.data()),
               static_cast<unsigned long>(data.size()));  // NOLINT: libjpeg's type
  jpeg_read_header(&st->cinfo, TRUE);
  st->img.width = st->cinfo.image_width;
  st->img.height = st->cinfo.image_height;
  if (!DimensionsAllowed(st->img.width, st->img.height)) {
    st->too_large = true;
    std::longjmp(st->err.jump, 1);
  }
  switch (st->cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      st->cinfo.out_color_space = JCS_GRAYSCALE;
      st->img.layout = Image::Layout::kGray;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      st->cinfo.out_color_space = JCS_CMYK;
      st->img.layout = Image::Layout::kCMYK;
      break;
    default:
      st->cinfo.out_color_space = JCS_RGB;
      st->img.layout = Image::Layout::kRGB;
  }
  jpeg_start_decompress(&st->cinfo);
  const size_t stride = size_t{st->cinfo.output_width} * st->cinfo.output_components;
  if (st->cinfo.output_components != st->img.Channels() || st->cinfo.output_width != st->img.width ||
      st->cinfo.output_height != st->img.height) {
    std::snprintf(st->err.message, sizeof st->err.message, "unexpected output geometry");
    std::longjmp(st->err.jump, 1);
  }
  st->img.pixels.resize(stride * st->img.height);
  while (st->cinfo.output_scanline < st->cinfo.output_height) {
    JSAMPROW row = st->img.pixels.data() + stride * st->cinfo.output_scanline;
    jpeg_read_scanlines(&st->cinfo, &row, 1);
  }
  jpeg_finish_decompress(&st->cinfo);
  jpeg_destroy_decompress(&st->cinfo);
  return std::move(st->img);
}

Result<std::string> EncodeJPEG(const Image& img, int quality) {
  if (JpegColorSpace(img.layout) == JCS_UNKNOWN) return NewError("jpeg: images with alpha cannot be written as JPEG");
  const size_t stride = size_t{img.width} * img.Channels();
  if (!DimensionsAllowed(img.width, img.height) || img.pixels.size() != stride * img.height) {
    return NewError("jpeg: invalid image buffer");
  }
  auto st = std::make_unique<JpegEncode>();
  std::memset(&st->cinfo, 0, sizeof st->cinfo);
  InstallJpegErrors(&st->err);
  st->cinfo.err = &st->err.pub;
  if (setjmp(st->err.jump)) {
    jpeg_destroy_compress(&st->cinfo);
    std::free(st->buf);
    return Errorf("jpeg: {}", st->err.message);
  }
  jpeg_create_compress(&st->cinfo);
  jpeg_mem_dest(&st->cinfo, &st->buf, &st->size);
  st->cinfo.image_width = img.width;
  st->cinfo.image_height = img.height;
  st->cinfo.input_components = img.Channels();
  st->cinfo.in_color_space = JpegColorSpace(img.layout);
  jpeg_set_defaults(&st->cinfo);
  jpeg_set_quality(&st->cinfo, quality, TRUE);
  jpeg_start_compress(&st->cinfo, TRUE);
  while (st->cinfo.next_scanline < st->cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img.pixels.data() + stride * st->cinfo.next_scanline);
    jpeg_write_scanlines(&st->cinfo, &row, 1);
  }
  jpeg_finish_compress(&st->cinfo);
  std::string out(reinterpret_cast<const char*>(st->buf), st->size);
  jpeg_destroy_compress(&st->cinfo);
  std::free(st->buf);
  return out;
}

}  // namespace nq::orgmedia
