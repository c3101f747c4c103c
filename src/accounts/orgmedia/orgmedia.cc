/*
 * Turns an uploaded logo into a stored file through checks that run from cheap to costly: size,
 * declared type, leading bytes, header dimensions, and then the decode. SaveLogo drives this and
 * hands the bytes to Reencode, whose fresh encoding is what reaches the disk, not the uploaded
 * bytes. Each refusal wraps one of the shared error kinds, which MapOrgMediaError later matches to
 * choose the HTTP status. The steps rely on their order: Reencode picks its codec from a type that
 * SaveLogo has already narrowed to PNG or JPEG.
 */
#include "accounts/orgmedia/orgmedia.h"

#include "accounts/orgmedia/atomic_write.h"
#include "accounts/orgmedia/image_codec.h"
#include "core/strings.h"

#include <optional>

namespace nq::orgmedia {

namespace {

constexpr std::string_view kPNG = "image/png";
constexpr std::string_view kJPEG = "image/jpeg";

// A byte pattern of the image sniffing table: `mask` is applied to the data
// before comparing it with `pattern`.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

using namespace std::string_view_literals;
// The sv suffix keeps the NUL bytes, so the first pattern has length 4; built from a plain C
// string it would be empty and match everything.
constexpr Signature kSignatures[] = {
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
};

// Only the data is masked, so a pattern byte under a zero mask must itself be zero. In the RIFF
// entry, bytes 4 to 7 (the length field) may therefore hold anything, while "WEBPVP" must follow
// at byte 8.
bool Matches(std::string_view data, const Signature& s) {
  if (data.size() < s.pattern.size()) return false;
  for (size_t i = 0; i < s.pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(s.mask[i])) !=
        static_cast<unsigned char>(s.pattern[i])) {
      return false;
    }
  }
  return true;
}

Error Sentinel(const char* text) { return NewError(text); }

// Keeps ErrDecode recognisable through Is and puts the codec's own message after its text, as in
// "could not decode image: png: ...".
Error DecodeError(const Error& cause) {
  return WrapWithText(ErrDecode(), fmt::format("{}: {}", ErrDecode().Message(), cause.Message()));
}

// Decodes and encodes again in the same format, once the header's dimensions
// are known to be within the limits and their pixels are held in `budget`.
Result<std::string> Reencode(std::string_view type, std::string_view data, DecodeBudget* budget) {
  // Any type other than kPNG takes the JPEG path, here and below, so callers must pass one of the
  // two constants' values.
  auto dims = type == kPNG ? PNGDimensions(data) : JPEGDimensions(data);
  if (!dims) return DecodeError(dims.error());
  // Checked before the budget is asked, so an oversized image is refused without waiting for
  // pixels.
  if (Error e = CheckDimensions(*dims)) return DecodeError(e);
  // Declared at function scope so the lease lasts through decoding and encoding and is released on
  // every return. A 4000x3000 image holds 12,000,000 pixels of the budget.
  std::optional<DecodeBudget::Lease> held;
  if (budget) held.emplace(budget->Acquire(dims->Pixels()));
  if (type == kPNG) {
    auto img = DecodePNG(data);
    if (!img) return DecodeError(img.error());
    auto out = EncodePNG(*img);
    // Wrapped without ErrDecode: a failed encode is not blamed on the upload and falls to status
    // 500.
    if (!out) return Wrap(out.error(), "orgmedia: png re-encode: ");
    return out;
  }
  auto img = DecodeJPEG(data);
  if (!img) return DecodeError(img.error());
  auto out = EncodeJPEG(*img, kJpegQuality);
  if (!out) return Wrap(out.error(), "orgmedia: jpeg re-encode: ");
  return out;
}

}  // namespace

const Error& ErrTooLarge() {
  static const Error e = Sentinel("upload exceeds size limit");
  return e;
}
const Error& ErrUnsupportedType() {
  static const Error e = Sentinel("unsupported content type");
  return e;
}
const Error& ErrMagicMismatch() {
  static const Error e = Sentinel("magic bytes do not match declared content type");
  return e;
}
const Error& ErrDecode() {
  static const Error e = Sentinel("could not decode image");
  return e;
}
const Error& ErrWrite() {
  static const Error e = Sentinel("failed to write image");
  return e;
}

// For example, " Image/PNG ; q=1" becomes "image/png".
std::string NormalizeContentType(std::string_view t) {
  t = strings::Trim(t);
  if (size_t semi = t.find(';'); semi != std::string_view::npos) t = strings::Trim(t.substr(0, semi));
  return strings::Lower(t);
}

std::string SniffImageType(std::string_view data) {
  for (const Signature& s : kSignatures) {
    if (Matches(data, s)) return std::string(s.type);
  }
  return "application/octet-stream";
}

Result<SaveResult> SaveLogo(const std::string& upload_dir, std::string_view declared_type, std::string_view data,
                            const Uuid& tenant_id, DecodeBudget* budget) {
  if (upload_dir.empty()) {
    return WrapWithText(ErrWrite(), fmt::format("orgmedia: {}: upload dir is not configured", ErrWrite().Message()));
  }
  // Exactly kMaxLogoBytes still passes.
  if (data.size() > kMaxLogoBytes) return ErrTooLarge();

  const std::string declared = NormalizeContentType(declared_type);
  if (declared != kPNG && declared != kJPEG) {
    return WrapWithText(ErrUnsupportedType(),
                        fmt::format("{}: {} (only image/png and image/jpeg accepted)", ErrUnsupportedType().Message(),
                                    Quote(declared_type)));
  }
  const std::string sniffed = NormalizeContentType(SniffImageType(data));
  // Once this passes, the sniffed type is also one of the two accepted ones, which Reencode and
  // the file name below depend on.
  if (sniffed != declared) {
    return WrapWithText(ErrMagicMismatch(), fmt::format("{}: declared={} sniffed={}", ErrMagicMismatch().Message(),
                                                        declared, sniffed));
  }

  auto encoded = Reencode(sniffed, data, budget);
  if (!encoded) return encoded.error();

  const std::string tenant = tenant_id.String();
  // Trailing slashes are dropped before joining: "/srv/up//" gives "/srv/up/orgs/<tenant>".
  std::string dir = upload_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  dir += "/orgs/" + tenant;
  if (Error e = MakeDirs(dir, 0755)) {
    return WrapWithText(ErrWrite(), fmt::format("{}: mkdir {}: {}", ErrWrite().Message(), dir, e.Message()));
  }
  const std::string name = sniffed == kPNG ? "logo.png" : "logo.jpg";
  const std::string path = dir + "/" + name;
  if (Error e = WriteFileAtomically(path, *encoded)) {
    return WrapWithText(ErrWrite(), fmt::format("{}: {}", ErrWrite().Message(), e.Message()));
  }
  // The URL is built separately from the disk path and never contains upload_dir.
  return SaveResult{"/uploads/orgs/" + tenant + "/" + name, path, sniffed};
}

// Kinds not listed here, ErrWrite among them, keep the initial 500.
ErrorAnswer MapOrgMediaError(const Error& e) {
  int status = 500;
  if (e.Is(ErrTooLarge())) {
    status = 413;
  } else if (e.Is(ErrUnsupportedType()) || e.Is(ErrMagicMismatch()) || e.Is(ErrDecode())) {
    status = 400;
  }
  return {status, e.Message()};
}

}  // namespace nq::orgmedia
