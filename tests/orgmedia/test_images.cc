/*
 * Encodes test images and decodes stored ones, so that tests can compare pixels without relying on
 * SaveLogo. The writers return file contents as strings, and the readers turn such strings back
 * into packed rows of pixels. PNG failures are thrown as exceptions, while the JPEG functions keep
 * libjpeg's standard handler, which exits the process on a fatal error.
 */
#include "test_images.h"

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nq::orgmedia::testing {

std::string MakePNG(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call has no buffer and only reports the size needed; the second writes into a string
  // of that size. A row stride of 0 means tightly packed rows, so rgba must hold w * h * 4 bytes.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr)) throw std::runtime_error("png size");
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr)) throw std::runtime_error("png");
  out.resize(size);
  return out;
}

std::string MakeSolidPNG(uint32_t w, uint32_t h) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::string out;
  // libpng reports errors by jumping back to this point, so it must be set before the calls below.
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png");
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep b, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(b), n);
      },
      nullptr);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row(size_t{w} * 4, 0x80);
  for (uint32_t y = 0; y < h; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string MakeJPEG(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, const std::string& comment) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;  // NOLINT
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  // The JPEG test relies on this value to tell its input from the stored file, which has quality
  // 90.
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  // libjpeg accepts extra markers only between the start of compression and the first scanline.
  if (!comment.empty()) {
    jpeg_write_marker(&c, JPEG_COM, reinterpret_cast<const JOCTET*>(comment.data()),
                      static_cast<unsigned>(comment.size()));
  }
  std::vector<uint8_t> row(size_t{w} * 3);
  for (uint32_t x = 0; x < w; ++x) {
    row[x * 3] = r;
    row[x * 3 + 1] = g;
    row[x * 3 + 2] = b;
  }
  while (c.next_scanline < c.image_height) {
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  // libjpeg allocated buf with malloc and set size on finishing, so the bytes are copied out
  // before the buffer is freed.
  std::string out(reinterpret_cast<const char*>(buf), size);
  jpeg_destroy_compress(&c);
  std::free(buf);
  return out;
}

std::string PNGHeaderOnly(uint32_t w, uint32_t h) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The chunk has 13 bytes of data: two 4-byte sizes and five single bytes, the first two being
  // depth 8 and colour type 6 for RGBA. The CRC covers the chunk type and data but not the length.
  std::string chunk = "IHDR" + be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
  uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()));
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + chunk + be32(crc);
}

Decoded ReadPNG(const std::string& data) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) throw std::runtime_error(img.message);
  img.format = PNG_FORMAT_RGBA;
  Decoded d{img.width, img.height, 4, std::vector<uint8_t>(PNG_IMAGE_SIZE(img))};
  if (!png_image_finish_read(&img, nullptr, d.pixels.data(), 0, nullptr)) throw std::runtime_error(img.message);
  return d;
}

Decoded ReadJPEG(const std::string& data) {
  jpeg_decompress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  jpeg_read_header(&c, TRUE);
  jpeg_start_decompress(&c);
  // The output sizes are valid only after jpeg_start_decompress.
  Decoded d{c.output_width, c.output_height, c.output_components, {}};
  d.pixels.resize(size_t{d.w} * d.h * d.channels);
  while (c.output_scanline < c.output_height) {
    JSAMPROW p = d.pixels.data() + size_t{c.output_scanline} * d.w * d.channels;
    jpeg_read_scanlines(&c, &p, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return d;
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace nq::orgmedia::testing
