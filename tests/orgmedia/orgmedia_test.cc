// Logo storage: type checks, decoding limits, re-encoding and where the file lands.
#include "accounts/orgmedia/orgmedia.h"
#include "temp_dir.h"
#include "test_images.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace nq::orgmedia {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace testing;

const Uuid kTenant = Uuid::MustParse("5b0e7c1e-2f41-4c8a-9d3e-0a1b2c3d4e5f");

// RGBA bytes that vary in all four channels: byte i is (i * 37 + 11) mod 256, so the first pixel
// is 11, 48, 85, 122. A re-encode that dropped or flattened alpha would fail a pixel comparison.
std::vector<uint8_t> Pattern(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 37 + 11);
  return px;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The first luminance quantisation value of a baseline JPEG (DC of table 0).
int FirstQuantValue(const std::string& jpeg) {
  // Two marker bytes, two length bytes and one byte of precision and table number come before the
  // values, so the first is at offset 5. Without a table the result is -1, which no byte can
  // equal.
  size_t at = jpeg.find("\xFF\xDB");
  if (at == std::string::npos || at + 5 >= jpeg.size()) return -1;
  return static_cast<unsigned char>(jpeg[at + 5]);
}

using SaveLogoTest = TempDirTest;

TEST_F(SaveLogoTest, PngIsReencodedPixelForPixel) {
  const std::vector<uint8_t> px = Pattern(5, 3);
  // The extra bytes follow the end chunk, so the PNG itself stays valid. Their absence from the
  // stored file shows that it was encoded anew, not copied.
  const std::string input = MakePNG(5, 3, px) + "TRAILING-BYTES";
  // A declared type in capitals with a parameter is still image/png.
  auto r = SaveLogo(dir_, " IMAGE/PNG ; charset=binary", input, kTenant);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const std::string want_dir = dir_ + "/orgs/5b0e7c1e-2f41-4c8a-9d3e-0a1b2c3d4e5f";
  EXPECT_EQ(r->CanonicalURL, "/uploads/orgs/5b0e7c1e-2f41-4c8a-9d3e-0a1b2c3d4e5f/logo.png");
  EXPECT_EQ(r->DiskPath, want_dir + "/logo.png");
  EXPECT_EQ(r->ContentType, "image/png");
  EXPECT_EQ(ModeOf(r->DiskPath), 0600u);
  EXPECT_EQ(List(want_dir), std::vector<std::string>{"logo.png"});

  const std::string stored = ReadFile(r->DiskPath);
  EXPECT_THAT(stored, Not(HasSubstr("TRAILING-BYTES")));
  Decoded d = ReadPNG(stored);
  EXPECT_EQ(d.w, 5u);
  EXPECT_EQ(d.h, 3u);
  EXPECT_EQ(d.pixels, px);
}

TEST_F(SaveLogoTest, JpegIsReencodedAtQuality90WithoutMetadata) {
  const std::string input = MakeJPEG(16, 16, 200, 40, 90, "secret-comment") + "TRAILING-BYTES";
  // The standard luminance table starts with 16. libjpeg scales it by 10% at quality 95, giving
  // (16 * 10 + 50) / 100 = 2, and by 20% at quality 90, giving (16 * 20 + 50) / 100 = 3 in integer
  // arithmetic. The first value therefore tells the stored encoding from the uploaded one.
  ASSERT_EQ(FirstQuantValue(input), 2);  // made at quality 95
  auto r = SaveLogo(dir_, "image/jpeg", input, kTenant);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->CanonicalURL, "/uploads/orgs/5b0e7c1e-2f41-4c8a-9d3e-0a1b2c3d4e5f/logo.jpg");
  EXPECT_EQ(r->ContentType, "image/jpeg");

  const std::string stored = ReadFile(r->DiskPath);
  EXPECT_THAT(stored, StartsWith("\xFF\xD8\xFF"));
  EXPECT_EQ(FirstQuantValue(stored), 3);  // the standard table scaled for quality 90
  EXPECT_THAT(stored, Not(HasSubstr("secret-comment")));
  EXPECT_THAT(stored, Not(HasSubstr("TRAILING-BYTES")));
  Decoded d = ReadJPEG(stored);
  ASSERT_EQ(d.w, 16u);
  ASSERT_EQ(d.h, 16u);
  ASSERT_EQ(d.channels, 3);
  EXPECT_NEAR(d.pixels[0], 200, 4);
  EXPECT_NEAR(d.pixels[1], 40, 4);
  EXPECT_NEAR(d.pixels[2], 90, 4);
}

// The file name depends on the format, so a PNG replaces only the earlier PNG. The new one is 3
// pixels wide instead of 2, which tells them apart.
TEST_F(SaveLogoTest, SecondUploadReplacesSameFormatAndKeepsTheOther) {
  ASSERT_TRUE(SaveLogo(dir_, "image/png", MakePNG(2, 2, Pattern(2, 2)), kTenant).ok());
  ASSERT_TRUE(SaveLogo(dir_, "image/jpeg", MakeJPEG(8, 8, 1, 2, 3), kTenant).ok());
  auto again = SaveLogo(dir_, "image/png", MakePNG(3, 1, Pattern(3, 1)), kTenant);
  ASSERT_TRUE(again.ok());
  const std::string tdir = dir_ + "/orgs/" + kTenant.String();
  EXPECT_EQ(List(tdir), (std::vector<std::string>{"logo.jpg", "logo.png"}));  // no temporary files left
  EXPECT_EQ(ReadPNG(ReadFile(again->DiskPath)).w, 3u);
}

// The limit counts the bytes of the upload, not of the image inside it: a tiny PNG padded to 5 *
// 1024 * 1024 = 5242880 bytes passes, and one more padding byte is refused.
TEST_F(SaveLogoTest, SizeLimitIsInclusive) {
  const std::string png = MakePNG(2, 2, Pattern(2, 2));
  std::string exact = png + std::string(kMaxLogoBytes - png.size(), 'x');  // bytes after the image are dropped
  ASSERT_EQ(exact.size(), 5242880u);
  EXPECT_TRUE(SaveLogo(dir_, "image/png", exact, kTenant).ok());

  auto over = SaveLogo(dir_, "image/png", exact + "x", kTenant);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), ErrTooLarge());
  EXPECT_EQ(over.error().Message(), "upload exceeds size limit");
}

// Patches the frame header of a baseline JPEG to declare w x h.
std::string WithJpegSize(std::string jpeg, uint16_t w, uint16_t h) {
  size_t sof = jpeg.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  // Height comes before width, both big-endian, after the marker (2 bytes), segment length (2) and
  // sample precision (1). For 9000, which is 0x2328, the bytes are 0x23 and 0x28.
  jpeg[sof + 5] = static_cast<char>(h >> 8);
  jpeg[sof + 6] = static_cast<char>(h);
  jpeg[sof + 7] = static_cast<char>(w >> 8);
  jpeg[sof + 8] = static_cast<char>(w);
  return jpeg;
}

TEST_F(SaveLogoTest, RefusedInputs) {
  const std::string png = MakePNG(8, 8, Pattern(8, 8));
  const std::string jpeg = MakeJPEG(32, 32, 10, 20, 30);
  std::string png_bad_body = png;
  // Offset 40 lies past the 8-byte signature and the 25-byte IHDR chunk, and the last 12 bytes are
  // the IEND chunk, so the header and the end stay intact and the damage falls between them.
  for (size_t i = 40; i < png_bad_body.size() - 12; ++i) png_bad_body[i] = static_cast<char>(png_bad_body[i] ^ 0x5A);
  std::string jpeg_bad_header = jpeg;
  // The first four bytes stay, so the data still begins like a JPEG, but the length of the first
  // segment now reads 0x0101, or 257.
  jpeg_bad_header.replace(4, 30, std::string(30, '\x01'));
  // Entropy data of all one bits: no Huffman code matches.
  std::string jpeg_bad_scan = jpeg;
  const size_t sos = jpeg.find("\xFF\xDA");
  // The length field counts itself but not the marker, so the entropy data starts at sos + 2 +
  // length. With three colour components the length is 12 and the scan begins 14 bytes after sos.
  const size_t scan = sos + 2 + (static_cast<unsigned char>(jpeg[sos + 2]) << 8 | static_cast<unsigned char>(jpeg[sos + 3]));
  // Inside a scan a data byte of FF is written as FF 00. The loop bound leaves the last two bytes,
  // the end marker, in place, and the explicit length 2 is needed because the literal holds a zero
  // byte.
  for (size_t i = scan; i + 3 < jpeg.size(); i += 2) jpeg_bad_scan.replace(i, 2, "\xFF\x00", 2);
  // One flipped byte inside the pixel data chunk.
  std::string png_bad_idat = png;
  // Four bytes of chunk type and two of zlib header come first, so this hits the first byte of
  // compressed data. The chunk's CRC no longer matches.
  png_bad_idat[png.find("IDAT") + 6] ^= 0x01;

  struct Case {
    const char* name;
    std::string declared;
    std::string data;
    Error kind;
    std::string message;  // whole text, or its start when `prefix`
    bool prefix = false;
  };
  const std::string decode = "could not decode image: ";
  // The oversized PNGs are a header alone, so their dimension messages must come from a check made
  // before any pixels are decoded. A side over 8192 is reported ahead of the pixel count, as
  // 100000x100000 shows. The pixel limit is 8192 * 2048 = 16777216; 8192x2049 gives 16785408 and
  // 4097x4096 gives 16781312, both just over it. Cutting at 33 skips the signature and IHDR (8 +
  // 25 bytes), and dropping the last 12 bytes removes IEND.
  const Case cases[] = {
      {"png declared as jpeg", "image/jpeg", png, ErrMagicMismatch(),
       "magic bytes do not match declared content type: declared=image/jpeg sniffed=image/png"},
      {"jpeg declared as png", "image/png", jpeg, ErrMagicMismatch(),
       "magic bytes do not match declared content type: declared=image/png sniffed=image/jpeg"},
      {"gif", "image/gif", "GIF89a\x01\x00\x01\x00", ErrUnsupportedType(),
       "unsupported content type: \"image/gif\" (only image/png and image/jpeg accepted)"},
      {"gif bytes declared png", "image/png", "GIF89a\x01\x00\x01\x00", ErrMagicMismatch(),
       "magic bytes do not match declared content type: declared=image/png sniffed=image/gif"},
      {"no declared type", "", png, ErrUnsupportedType(),
       "unsupported content type: \"\" (only image/png and image/jpeg accepted)"},
      {"other jpeg spelling quoted as sent", " Image/JPG", jpeg, ErrUnsupportedType(),
       "unsupported content type: \" Image/JPG\" (only image/png and image/jpeg accepted)"},
      {"png signature, corrupt body", "image/png", png_bad_body, ErrDecode(), decode + "png: ", true},
      {"png with a damaged pixel chunk", "image/png", png_bad_idat, ErrDecode(), decode + "png: ", true},
      {"png signature only", "image/png", png.substr(0, 8), ErrDecode(), decode + "png: ", true},
      {"truncated png", "image/png", png.substr(0, png.size() / 2), ErrDecode(), decode + "png: ", true},
      {"png without its end chunk", "image/png", png.substr(0, png.size() - 12), ErrDecode(), decode + "png: ", true},
      {"truncated jpeg", "image/jpeg", jpeg.substr(0, jpeg.size() / 2), ErrDecode(), decode + "jpeg: ", true},
      {"jpeg with a corrupt header", "image/jpeg", jpeg_bad_header, ErrDecode(), decode + "jpeg: ", true},
      {"jpeg with a corrupt scan", "image/jpeg", jpeg_bad_scan, ErrDecode(), decode + "jpeg: ", true},
      {"jpeg marker only", "image/jpeg", "\xFF\xD8\xFF", ErrDecode(), decode + "jpeg: ", true},
      {"png wider than the limit", "image/png", PNGHeaderOnly(8193, 1), ErrDecode(),
       decode + "image dimensions 8193x1 exceed the 8192x8192 limit"},
      {"png taller than the limit", "image/png", PNGHeaderOnly(1, 8193), ErrDecode(),
       decode + "image dimensions 1x8193 exceed the 8192x8192 limit"},
      {"huge png header", "image/png", PNGHeaderOnly(100000, 100000), ErrDecode(),
       decode + "image dimensions 100000x100000 exceed the 8192x8192 limit"},
      {"jpeg larger than the limit", "image/jpeg", WithJpegSize(jpeg, 9000, 9000), ErrDecode(),
       decode + "image dimensions 9000x9000 exceed the 8192x8192 limit"},
      // Within the limit on each side, but 256 MiB of pixels: refused from the header.
      {"png over the pixel limit", "image/png", PNGHeaderOnly(8192, 8192), ErrDecode(),
       decode + "image dimensions 8192x8192 exceed the limit of 16777216 pixels"},
      {"png one row over the pixel limit", "image/png", PNGHeaderOnly(8192, 2049), ErrDecode(),
       decode + "image dimensions 8192x2049 exceed the limit of 16777216 pixels"},
      {"jpeg over the pixel limit, frame header after a comment", "image/jpeg",
       WithJpegSize(MakeJPEG(16, 16, 1, 2, 3, "a comment"), 4097, 4096), ErrDecode(),
       decode + "image dimensions 4097x4096 exceed the limit of 16777216 pixels"},
      {"png whose first chunk is not IHDR", "image/png", png.substr(0, 8) + png.substr(33), ErrDecode(),
       decode + "png: missing IHDR chunk"},
      {"jpeg without a frame header", "image/jpeg", std::string("\xFF\xD8\xFF\xFE\x00\x04hi\xFF\xD9", 10), ErrDecode(),
       decode + "jpeg: no frame header before the image data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SaveLogo(dir_, c.declared, c.data, kTenant);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(c.kind)) << r.error().Message();
    if (c.prefix) {
      EXPECT_THAT(r.error().Message(), StartsWith(c.message));
    } else {
      EXPECT_EQ(r.error().Message(), c.message);
    }
    EXPECT_EQ(MapOrgMediaError(r.error()).status, 400);
  }
  // Even the orgs directory must be missing, so directories may be created only after an upload
  // has passed its checks.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/orgs"));  // nothing written for a refused upload
}

// Damaged copies of valid images: each one is either stored or refused as
// undecodable; none may take the process down or come back as another error.
TEST_F(SaveLogoTest, DamagedImagesNeverEndTheProcess) {
  const std::pair<const char*, std::string> inputs[] = {
      {"image/png", MakePNG(12, 9, Pattern(12, 9))},
      {"image/jpeg", MakeJPEG(24, 16, 90, 160, 30)},
  };
  std::mt19937 rng(20240611);
  int refused = 0;
  for (const auto& [type, good] : inputs) {
    for (int round = 0; round < 300; ++round) {
      std::string bad = good;
      // Keep the signature so that the decoder, not the sniffer, sees the damage.
      std::uniform_int_distribution<size_t> at(8, good.size() - 1);
      // Rounds cycle through 1 to 4 overwritten bytes, and every fifth also cuts the data to at
      // least 8 bytes but less than its full length. A random byte may equal the one it replaces,
      // so some copies can stay valid.
      for (int flips = 1 + round % 4; flips > 0; --flips) bad[at(rng)] = static_cast<char>(rng());
      if (round % 5 == 0) bad.resize(at(rng));
      auto r = SaveLogo(dir_, type, bad, kTenant);
      if (!r.ok()) {
        ++refused;
        EXPECT_TRUE(r.error().Is(ErrDecode())) << type << " round " << round << ": " << r.error().Message();
      }
    }
  }
  // More than half of the 600 attempts must be refused; a lower count would mean that much of the
  // damage goes unnoticed.
  EXPECT_GT(refused, 300);
}

TEST_F(SaveLogoTest, LargestAllowedDimensionsDecode) {
  auto r = SaveLogo(dir_, "image/png", MakePNG(8192, 1, Pattern(8192, 1)), kTenant);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ReadPNG(ReadFile(r->DiskPath)).w, 8192u);
  // Exactly the pixel limit.
  r = SaveLogo(dir_, "image/png", MakeSolidPNG(8192, 2048), kTenant);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ReadPNG(ReadFile(r->DiskPath)).h, 2048u);
}

// Parallel uploads sharing a budget that holds one image decode one at a
// time, and all of them are stored.
TEST_F(SaveLogoTest, ParallelDecodesStayWithinTheirBudget) {
  const std::string png = MakeSolidPNG(256, 256);
  const std::string jpeg = MakeJPEG(256, 256, 9, 99, 199);
  // The budget is 98304 pixels. One 256x256 image takes 65536 and two would need 131072, so they
  // cannot be held together.
  DecodeBudget budget(256 * 256 * 3 / 2);
  std::atomic<int> ready{0}, stored{0};
  std::vector<std::thread> uploads;
  for (int i = 0; i < 8; ++i) {
    uploads.emplace_back([&, i] {
      const Uuid tenant = Uuid::New();
      // Each thread waits until all eight have started, so that the calls to SaveLogo overlap.
      ready++;
      while (ready.load() < 8) std::this_thread::yield();
      auto r = SaveLogo(dir_, i % 2 ? "image/png" : "image/jpeg", i % 2 ? png : jpeg, tenant, &budget);
      stored += r.ok();
    });
  }
  for (auto& t : uploads) t.join();
  EXPECT_EQ(stored.load(), 8);
  // A peak of exactly one image shows both that the budget was charged and that two decodes never
  // held it at once.
  EXPECT_EQ(budget.Peak(), 256u * 256u);
}

// The image is valid in both cases, so the destination alone makes them fail. A regular file in
// place of a directory stops mkdir even for root, which permission bits would not.
TEST_F(SaveLogoTest, WriteFailures) {
  const std::string png = MakePNG(2, 2, Pattern(2, 2));
  auto none = SaveLogo("", "image/png", png, kTenant);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(ErrWrite()));
  EXPECT_EQ(none.error().Message(), "orgmedia: failed to write image: upload dir is not configured");

  const std::string file = dir_ + "/not-a-dir";
  ASSERT_TRUE(std::ofstream(file).good());
  auto blocked = SaveLogo(file, "image/png", png, kTenant);
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().Is(ErrWrite()));
  EXPECT_THAT(blocked.error().Message(), StartsWith("failed to write image: mkdir " + file + "/orgs/" +
                                                    kTenant.String() + ": "));
  EXPECT_EQ(MapOrgMediaError(blocked.error()).status, 500);
}

// Wrapping keeps the kind of an error, while a new error with the same text gets 500. The answer
// carries the full message, including the "outer: " prefix.
TEST(MapOrgMediaError, StatusByKindThroughWrapping) {
  struct Case {
    Error e;
    int status;
  };
  const Case cases[] = {
      {ErrTooLarge(), 413},
      {Wrap(ErrUnsupportedType(), "outer: "), 400},
      {Wrap(ErrMagicMismatch(), "outer: "), 400},
      {Wrap(ErrDecode(), "outer: "), 400},
      {Wrap(ErrWrite(), "outer: "), 500},
      {NewError("could not decode image"), 500},  // same text, not the same error
  };
  for (const Case& c : cases) {
    ErrorAnswer a = MapOrgMediaError(c.e);
    EXPECT_EQ(a.status, c.status) << c.e.Message();
    EXPECT_EQ(a.error, c.e.Message());
  }
}

// Everything from the first semicolon on is dropped, and the space left in front of it is trimmed
// as well. With nothing before the semicolon the result is empty.
TEST(NormalizeContentType, TrimsCutsAndLowers) {
  EXPECT_EQ(NormalizeContentType("  Image/PNG ; q=1 ; x"), "image/png");
  EXPECT_EQ(NormalizeContentType("image/jpeg"), "image/jpeg");
  EXPECT_EQ(NormalizeContentType(" ;image/png"), "");
}

}  // namespace
}  // namespace nq::orgmedia
