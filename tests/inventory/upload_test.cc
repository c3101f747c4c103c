// The upload's content codings: each decodes to the same bytes, the cap stops
// one byte past it, and broken or unknown codings are refused.
#include "inventory/upload.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

namespace nq::inventory {
namespace {

// Compresses in one call. window_bits also picks the wrapper: 16 + MAX_WBITS gives gzip, MAX_WBITS
// gives zlib, and a negative value gives raw deflate with no header or checksum.
std::string Deflate(const std::string& in, int window_bits) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // Sized from deflateBound so that a single Z_FINISH call can write everything; the string is cut
  // to total_out afterwards.
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Brotli(const std::string& in) {
  // n goes into the encoder as the room available and comes back as the length written, hence the
  // second resize.
  size_t n = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(n, '\0');
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

std::string Read(const Spool& s) {
  std::string out(s.size(), '\0');
  EXPECT_TRUE(s.ReadAt(0, out.data(), out.size()).ok());
  return out;
}

TEST(Upload, CodingsDecodeToTheSameBytesAndStopPastTheCap) {
  std::string body;
  // Each line is 21 bytes plus its digits, 508,890 bytes in all.
  for (int i = 0; i < 20000; ++i) body += "<tag name=\"x\">" + std::to_string(i) + "</tag>\n";
  struct Case {
    const char* coding;
    std::string sent;
  };
  // "deflate" appears twice because senders use the name for both the zlib-wrapped and the raw
  // form, and both must decode. " GZIP " checks that spaces and case are ignored.
  const Case cases[] = {{"", body},
                        {"identity", body},
                        {"gzip", Deflate(body, 16 + MAX_WBITS)},
                        {" GZIP ", Deflate(body, 16 + MAX_WBITS)},
                        {"deflate", Deflate(body, MAX_WBITS)},
                        {"deflate", Deflate(body, -MAX_WBITS)},
                        {"br", Brotli(body)}};
  for (const Case& c : cases) {
    Spool in = Spool::Holding(c.sent);
    // A cap equal to the size is not exceeded; one byte less, below, is. Both calls read the same
    // spool, so decoding must leave its input usable.
    auto full = DecodeUpload(in, c.coding, body.size());
    ASSERT_TRUE(full.ok()) << c.coding << ": " << full.error().Message();
    EXPECT_FALSE(full->over) << c.coding;
    EXPECT_EQ(Read(full->body()), body) << c.coding;
    auto cut = DecodeUpload(in, c.coding, body.size() - 1);
    ASSERT_TRUE(cut.ok()) << c.coding;
    EXPECT_TRUE(cut->over) << c.coding;
    // Only the compressed codings are held to an exact kept size: the cap is size - 1, so the cap
    // and one byte equals the full size.
    if (c.coding[0] != '\0' && std::string(c.coding) != "identity") {
      EXPECT_EQ(cut->body().size(), body.size()) << c.coding << ": kept the cap and one byte";
    }
  }
  // In turn: a wrong header, bytes that are not Brotli, a gzip stream cut at 100 bytes, and a
  // coding name that is not supported. The first pair is spelled out so that the braced ones after
  // it take its type.
  for (auto [coding, sent] : {std::pair{"gzip", std::string("not gzip")}, {"br", std::string("\xff\xff\xff")},
                              {"gzip", Deflate(body, 16 + MAX_WBITS).substr(0, 100)}, {"compress", body}}) {
    auto r = DecodeUpload(Spool::Holding(sent), coding, body.size());
    ASSERT_FALSE(r.ok()) << coding;
    EXPECT_EQ(r.error().Kind(), ErrorKind::kInvalidInput) << coding;
  }
}

}  // namespace
}  // namespace nq::inventory
