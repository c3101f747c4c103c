// Images made for the tests with libpng and libjpeg directly, independent of
// the code under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nq::orgmedia::testing {

// RGBA pixels, rows top to bottom.
std::string MakePNG(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba);
// One opaque colour, written a row at a time: large images cost no memory.
std::string MakeSolidPNG(uint32_t w, uint32_t h);
// A solid RGB image; `comment` becomes a COM marker when not empty.
std::string MakeJPEG(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, const std::string& comment = "");
// Just a PNG signature and an IHDR chunk declaring w x h (RGBA, 8 bits), no pixels.
std::string PNGHeaderOnly(uint32_t w, uint32_t h);

struct Decoded {
  uint32_t w = 0, h = 0;
  int channels = 0;
  std::vector<uint8_t> pixels;
};
Decoded ReadPNG(const std::string& data);  // as RGBA
Decoded ReadJPEG(const std::string& data);

std::string ReadFile(const std::string& path);

}  // namespace nq::orgmedia::testing
