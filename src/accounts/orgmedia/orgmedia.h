// Organisation logos: an uploaded PNG or JPEG is checked against its declared
// type, decoded, encoded again (so only a clean image of that format is kept)
// and written atomically under <upload dir>/orgs/<tenant id>/logo.<png|jpg>.
// An image whose header declares more than kMaxImagePixels is refused before
// any decode, and the decodes of parallel uploads share a DecodeBudget.
#pragma once

#include "accounts/orgmedia/decode_budget.h"
#include "accounts/orgmedia/image_codec.h"
#include "core/error.h"
#include "core/uuid.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace nq::orgmedia {

inline constexpr size_t kMaxLogoBytes = 5242880;  // 5 MiB, inclusive
inline constexpr int kJpegQuality = 90;
// The pixels the logo route decodes at once: one image at the limit (about
// 200 MiB at the worst, a progressive CMYK JPEG), or many small ones.
inline constexpr uint64_t kDecodeBudgetPixels = kMaxImagePixels;

// The error kinds; callers recognise them with Error::Is through any wrapping.
const Error& ErrTooLarge();          // "upload exceeds size limit"
const Error& ErrUnsupportedType();   // "unsupported content type"
const Error& ErrMagicMismatch();     // "magic bytes do not match declared content type"
const Error& ErrDecode();            // "could not decode image"
const Error& ErrWrite();             // "failed to write image"

struct SaveResult {
  std::string CanonicalURL;  // "/uploads/orgs/<tenant>/logo.png"
  std::string DiskPath;
  std::string ContentType;   // "image/png" or "image/jpeg"
};

// Validates, re-encodes and stores a tenant's logo. The decode waits for its
// pixels in `budget`; without one it is bounded by the pixel limit alone.
Result<SaveResult> SaveLogo(const std::string& upload_dir, std::string_view declared_type, std::string_view data,
                            const Uuid& tenant_id, DecodeBudget* budget = nullptr);

// Trimmed, cut at the first ";", trimmed again, lower case.
std::string NormalizeContentType(std::string_view t);

// The image type of the data's first bytes ("image/png", "image/jpeg",
// "image/gif", ...), "application/octet-stream" when none matches.
std::string SniffImageType(std::string_view data);

// The HTTP answer for an error of SaveLogo: 413 for a size error, 400 for a
// type or decode error, 500 otherwise; the message is the error's full text.
struct ErrorAnswer {
  int status;
  std::string error;
};
ErrorAnswer MapOrgMediaError(const Error& e);

}  // namespace nq::orgmedia
