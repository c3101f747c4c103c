/*
 * Compresses finished response bodies. The handler lets the rest of the chain run first, goes
 * through the reasons to leave the answer alone, picks a coding from Accept-Encoding and replaces
 * the body with zlib's output. When a check or zlib itself says no, the original body stays in
 * place and the chain's own result is returned.
 */
#include "http/filters.h"

#include "core/strings.h"
#include <zlib.h>

#include <algorithm>

namespace nq::http {

namespace {

enum class Coding { kNone, kGzip, kDeflate };

// The coding to use for an Accept-Encoding value: gzip before deflate at equal
// weight, neither when refused with q=0.
Coding Choose(std::string_view accept) {
  // -1 means not mentioned, unlike an explicit q=0; only unmentioned codings take the weight of
  // "*". For "gzip;q=0, *" gzip stays 0, deflate becomes 1 and deflate is chosen.
  double gzip = -1, deflate = -1, any = -1;
  while (!accept.empty()) {
    std::size_t comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    std::size_t semi = item.find(';');
    std::string_view name = strings::Trim(item.substr(0, semi));
    double q = 1;
    if (semi != std::string_view::npos) {
      std::string_view param = strings::Trim(item.substr(semi + 1));
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        q = std::atof(std::string(param.substr(2)).c_str());
      }
    }
    if (strings::EqualFold(name, "gzip")) gzip = q;
    else if (strings::EqualFold(name, "deflate")) deflate = q;
    else if (name == "*") any = q;
  }
  if (gzip < 0) gzip = any;
  if (deflate < 0) deflate = any;
  if (gzip <= 0 && deflate <= 0) return Coding::kNone;
  return gzip >= deflate ? Coding::kGzip : Coding::kDeflate;
}

bool AlreadyCompressed(std::string_view type) {
  auto starts = [&](std::string_view p) { return type.substr(0, p.size()) == p; };
  // SVG is XML text, so it is the one image type still compressed.
  if (starts("image/")) return !starts("image/svg");
  return starts("video/") || starts("audio/") || starts("font/woff") || starts("application/zip") ||
         starts("application/gzip") || starts("application/x-gzip") || starts("application/zstd");
}

bool Deflate(std::string_view in, Coding coding, std::string& out) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper; plain 15 gives the zlib format,
  // which HTTP calls deflate.
  int bits = coding == Coding::kGzip ? 15 + 16 : 15;
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // deflateBound is the worst case for this stream, so the single Z_FINISH call below can complete
  // without growing the buffer.
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

}  // namespace

Handler Compress(CompressOptions opts) {
  return NonBlocking([o = std::move(opts)](Ctx& c) -> Error {
    Error err = c.Next();
    if (err || c.IsEventStream() || c.HasFileBody()) return err;
    if (std::find(o.skip_paths.begin(), o.skip_paths.end(), c.Path()) != o.skip_paths.end()) return err;
    std::string_view body = c.ResponseBody();
    // The upper limit keeps the size within zlib's avail_in, a 32-bit count.
    if (body.size() < o.min_size || body.size() > 0xffffffffu) return err;
    if (!c.GetRespHeader("Content-Encoding").empty()) return err;
    std::string_view type = c.GetRespHeader("Content-Type");
    if (type == "text/event-stream" || AlreadyCompressed(type)) return err;
    int status = c.StatusCode();
    if (status < 200 || status == 204 || status == 304) return err;
    Coding coding = Choose(c.Get("Accept-Encoding"));
    // Added even when the body then goes out uncompressed, since a cache must know that the choice
    // depended on this request header.
    c.Append("Vary", "Accept-Encoding");
    if (coding == Coding::kNone) return err;
    std::string out;
    if (!Deflate(body, coding, out)) return err;
    c.Set("Content-Encoding", coding == Coding::kGzip ? "gzip" : "deflate");
    return c.Send(std::move(out));
  });
}

}  // namespace nq::http
