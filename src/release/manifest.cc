/*
 * Decodes release manifests, checks and makes their signatures, and matches a downloaded archive
 * against its digest. A reader goes from ParseManifest to Verify, then picks an entry with
 * ArtifactFor and passes the downloaded bytes to VerifyArtifactSHA256; parsing alone checks no
 * signature. Sign and Verify both work on the output of CanonicalSignedBytes, so a change to a
 * single byte of that encoding makes earlier signatures fail.
 */
#include "release/manifest.h"

#include "core/base64.h"
#include "core/ed25519.h"
#include "core/strings.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

namespace nq::release {

namespace {

constexpr const char* kBadDigest = "manifest artifact has invalid sha256 (not 64 hex characters)";

// Accepts both letter cases, which is why the digest comparison in VerifyArtifactSHA256 ignores
// case.
bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A JSON string as the canonical bytes write it: short escapes, \u00XX for
// other controls, <, > and & and U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD.
void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u00{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // One UTF-8 sequence, or U+FFFD for each byte that starts none.
    size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    uint32_t cp = 0;
    // A sequence cut off by the end of the text counts as invalid, and this test keeps the loop
    // below from reading past it.
    bool ok = len > 0 && i + len <= s.size();
    if (ok) {
      cp = c & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
      for (size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xc0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3f);
      }
      if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))))
        ok = false;
    }
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

// Refuses times whose year or offset does not fit the text form, before formatting. An offset of
// 86399 seconds passes and 86400 does not. The error travels up through CanonicalSignedBytes, so
// such a payload can be neither signed nor verified.
Result<std::string> EncodeTime(const Time& t) {
  Time::Civil c = t.ToCivil();
  if (c.year < 0 || c.year > 9999) return NewError("Time.MarshalJSON: year outside of range [0,9999]");
  int32_t off = t.Offset();
  if (off <= -24 * 3600 || off >= 24 * 3600) return NewError("Time.MarshalJSON: timezone hour outside of range [0,23]");
  return t.RFC3339();
}

// An absent or null key is no error and leaves `out` as it was, which for a fresh manifest means
// empty. Another JSON type is refused, not converted.
Error DecodeString(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Error();
  if (!it->is_string()) return Errorf("json: cannot unmarshal {} into Go struct field .{} of type string", it->type_name(), key);
  out = it->get<std::string>();
  return Error();
}

}  // namespace

Result<Manifest> ParseManifest(std::string_view bytes) {
  // With exceptions switched off, malformed text yields a discarded value, which is tested before
  // anything else.
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded()) return NewError("decode manifest: invalid character in manifest JSON");
  if (!j.is_object()) return Errorf("decode manifest: json: cannot unmarshal {} into Go value of type release.Manifest", j.type_name());
  Manifest m;
  auto wrap = [](Error e) { return Wrap(e, "decode manifest: "); };
  if (Error e = DecodeString(j, "signature", m.signature)) return wrap(e);
  if (Error e = DecodeString(j, "signing_key_id", m.signing_key_id)) return wrap(e);
  auto sp = j.find("signed_payload");
  if (sp != j.end() && !sp->is_null()) {
    if (!sp->is_object()) return wrap(NewError("json: cannot unmarshal into signed_payload"));
    if (Error e = DecodeString(*sp, "version", m.signed_payload.version)) return wrap(e);
    auto ra = sp->find("released_at");
    if (ra != sp->end() && !ra->is_null()) {
      if (!ra->is_string()) return wrap(NewError("released_at is not an RFC 3339 string"));
      auto t = Time::ParseRFC3339(ra->get<std::string>());
      if (!t.ok()) return wrap(t.error());
      m.signed_payload.released_at = *t;
    }
    auto arts = sp->find("artifacts");
    // Null or absent leaves the optional unset, while {} sets an empty map. CanonicalSignedBytes
    // writes null for the first and {} for the second, so merging the two cases would break
    // signatures.
    if (arts != sp->end() && !arts->is_null()) {
      if (!arts->is_object()) return wrap(NewError("json: cannot unmarshal into artifacts"));
      std::map<std::string, Artifact> out;
      for (auto it = arts->begin(); it != arts->end(); ++it) {
        Artifact a;
        // A null artifact still gets an entry, with empty fields; Verify later refuses it because
        // its digest is not 64 hex characters.
        if (!it->is_null()) {
          if (!it->is_object()) return wrap(NewError("json: cannot unmarshal into an artifact"));
          if (Error e = DecodeString(*it, "url", a.url)) return wrap(e);
          if (Error e = DecodeString(*it, "sha256", a.sha256)) return wrap(e);
          auto sz = it->find("size_bytes");
          if (sz != it->end() && !sz->is_null()) {
            if (!sz->is_number_integer()) return wrap(NewError("size_bytes is not an integer"));
            a.size_bytes = sz->get<int64_t>();
          }
        }
        out[it.key()] = std::move(a);
      }
      m.signed_payload.artifacts = std::move(out);
    }
  }
  return m;
}

// Writes the fields in a fixed order without white space, beginning
// {"version":"v1.2.0","released_at": and so on. The text is assembled by hand because key order,
// escapes and omitted fields must come out the same when signing and when verifying.
Result<std::string> CanonicalSignedBytes(const SignedPayload& p) {
  std::string out = "{\"version\":";
  AppendJsonString(out, p.version);
  out += ",\"released_at\":";
  auto t = EncodeTime(p.released_at);
  if (!t.ok()) return t.error();
  AppendJsonString(out, *t);
  out += ",\"artifacts\":";
  if (!p.artifacts) {
    out += "null";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [key, a] : *p.artifacts) {  // std::map: ascending byte order
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, key);
      out += ":{\"url\":";
      AppendJsonString(out, a.url);
      out += ",\"sha256\":";
      AppendJsonString(out, a.sha256);
      // Zero is left out, so a size of 0 and a missing size give the same bytes; url and sha256
      // are written even when empty.
      if (a.size_bytes != 0) out += ",\"size_bytes\":" + std::to_string(a.size_bytes);
      out += '}';
    }
    out += '}';
  }
  out += '}';
  return out;
}

std::string ToJson(const Manifest& m) {
  auto payload = CanonicalSignedBytes(m.signed_payload);
  // The payload is embedded exactly as it is signed. If it cannot be encoded, null takes its
  // place, since this function has no way to return an error.
  std::string out = "{\"signed_payload\":" + (payload.ok() ? *payload : std::string("null")) + ",\"signature\":";
  AppendJsonString(out, m.signature);
  if (!m.signing_key_id.empty()) {
    out += ",\"signing_key_id\":";
    AppendJsonString(out, m.signing_key_id);
  }
  return out + "}";
}

// Checks run from key and signature form to the signature itself, and the digests come last. An
// empty result means the manifest passed.
Error Verify(const Manifest& m, std::string_view public_key) {
  if (public_key.size() != 32) return NewError("expected ed25519 public key (32 bytes)");
  if (strings::Trim(m.signature).empty()) return NewError("manifest has empty signature");
  auto sig = base64::Decode(m.signature, true);
  if (!sig.ok()) return Errorf("manifest signature is not valid base64: {}", sig.error().Message());
  auto msg = CanonicalSignedBytes(m.signed_payload);
  if (!msg.ok()) return Wrap(msg.error(), "encode signed payload: ");
  // The length is tested first, so ed25519::Verify only sees 64-byte signatures; a true value from
  // it means failure.
  if (sig->size() != 64 || ed25519::Verify(public_key, *msg, *sig)) {
    return NewError("manifest signature does not verify against the configured public key");
  }
  if (m.signed_payload.artifacts) {
    // One malformed digest refuses the whole manifest, even when it belongs to another platform.
    for (const auto& [key, a] : *m.signed_payload.artifacts) {
      if (!IsHex64(a.sha256)) return Errorf("{}: artifact {} sha256={}", kBadDigest, Quote(key), Quote(a.sha256));
    }
  }
  return Error();
}

// Keys join both names with a dash, so "linux" and "amd64" look up "linux-amd64". The match is
// exact, and a missing entry is an error with no fallback to another platform.
Result<Artifact> ArtifactFor(const Manifest& m, std::string_view os, std::string_view arch) {
  std::string key = std::string(os) + "-" + std::string(arch);
  if (m.signed_payload.artifacts) {
    auto it = m.signed_payload.artifacts->find(key);
    if (it != m.signed_payload.artifacts->end()) return it->second;
  }
  return Errorf("no artifact in manifest for this platform: {}", key);
}

Error VerifyArtifactSHA256(std::string_view bytes, const Artifact& a) {
  // Checked again here because the artifact may come from a manifest that has not been through
  // Verify.
  if (!IsHex64(a.sha256)) return Errorf("{}: declared sha256={}", kBadDigest, Quote(a.sha256));
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string got = strings::Hex(d, sizeof d);
  if (!strings::EqualFold(got, a.sha256)) return Errorf("artifact sha256 mismatch: got {} want {}", got, a.sha256);
  return Error();
}

// Fills in the signature and key name only once signing has succeeded, so a failure leaves `m` as
// it was. The key name is not part of the signed bytes. A later change to signed_payload calls for
// signing again.
Error Sign(Manifest& m, std::string_view private_key, std::string_view key_name) {
  if (private_key.size() != 64) return NewError("expected ed25519 private key (64 bytes)");
  auto key = ed25519::PrivateKey::FromBytes(private_key);
  if (!key.ok()) return NewError("expected ed25519 private key (64 bytes)");
  auto msg = CanonicalSignedBytes(m.signed_payload);
  if (!msg.ok()) return Wrap(msg.error(), "encode signed payload: ");
  auto sig = (*key)->Sign(*msg);
  if (!sig.ok()) return sig.error();
  m.signature = base64::Encode(std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()));
  m.signing_key_id = std::string(key_name);
  return Error();
}

}  // namespace nq::release
