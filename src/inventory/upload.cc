#include "inventory/upload.h"

#include "core/strings.h"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <zlib.h>

#include <memory>

namespace nq::inventory {
namespace {

constexpr size_t kChunk = 256 << 10;

// Feeds the spool through `step` 256 KiB at a time.
template <class Step>
Error EachChunk(const Spool& in, Step&& step) {
  std::string buf(kChunk, '\0');
  for (size_t at = 0; at < in.size();) {
    auto n = in.ReadAt(at, buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    at += *n;
    auto more = step(std::string_view(buf.data(), *n));
    if (!more.ok()) return more.error();
    if (!*more) break;
  }
  return Error();
}

Result<Decoded> Inflate(const Spool& in, int window_bits, size_t cap) {
  Decoded out;
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) return NewError("inflate: cannot start");
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, inflateEnd);
  std::string buf(kChunk, '\0');
  bool done = false;
  Error e = EachChunk(in, [&](std::string_view chunk) -> Result<bool> {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = static_cast<uInt>(chunk.size());
    while (z.avail_in > 0 && !done) {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) done = true;
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return NewError(ErrorKind::kInvalidInput, "the request body is not valid compressed data");
      }
      const size_t n = buf.size() - z.avail_out;
      if (out.decoded.size() + n > cap) {
        if (Error a = out.decoded.Append(std::string_view(buf.data(), cap + 1 - out.decoded.size()))) return a;
        out.over = true;
        return false;
      }
      if (Error a = out.decoded.Append(std::string_view(buf.data(), n))) return a;
      if (rc == Z_BUF_ERROR) break;
    }
    return !done;
  });
  if (e) return e;
  if (!out.over && !done) return NewError(ErrorKind::kInvalidInput, "the request body is not valid compressed data");
  return out;
}

Result<Decoded> Unbrotli(const Spool& in, size_t cap) {
  Decoded out;
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!st) return NewError("brotli: cannot start");
  std::string buf(kChunk, '\0');
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  Error e = EachChunk(in, [&](std::string_view chunk) -> Result<bool> {
    size_t avail_in = chunk.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(chunk.data());
    while (true) {
      size_t avail_out = buf.size();
      uint8_t* next_out = reinterpret_cast<uint8_t*>(buf.data());
      rc = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      if (rc == BROTLI_DECODER_RESULT_ERROR) {
        return NewError(ErrorKind::kInvalidInput, "the request body is not valid compressed data");
      }
      const size_t n = buf.size() - avail_out;
      if (out.decoded.size() + n > cap) {
        if (Error a = out.decoded.Append(std::string_view(buf.data(), cap + 1 - out.decoded.size()))) return a;
        out.over = true;
        return false;
      }
      if (Error a = out.decoded.Append(std::string_view(buf.data(), n))) return a;
      if (rc != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
    }
    return rc != BROTLI_DECODER_RESULT_SUCCESS;
  });
  if (e) return e;
  if (!out.over && rc != BROTLI_DECODER_RESULT_SUCCESS) {
    return NewError(ErrorKind::kInvalidInput, "the request body is not valid compressed data");
  }
  return out;
}

}  // namespace

Result<Decoded> DecodeUpload(const Spool& received, std::string_view content_encoding, size_t cap) {
  const std::string coding = strings::Lower(strings::Trim(content_encoding));
  if (coding.empty() || coding == "identity") {
    Decoded d;
    d.over = received.size() > cap;
    d.received = &received;
    return d;
  }
  if (coding == "gzip" || coding == "x-gzip") return Inflate(received, 16 + MAX_WBITS, cap);
  if (coding == "deflate") {
    // "deflate" is meant as zlib data, but some clients send raw deflate.
    auto z = Inflate(received, MAX_WBITS, cap);
    if (z.ok()) return z;
    return Inflate(received, -MAX_WBITS, cap);
  }
  if (coding == "br") return Unbrotli(received, cap);
  return NewError(ErrorKind::kInvalidInput, fmt::format("unsupported content encoding {}", Quote(coding)));
}

}  // namespace nq::inventory
