/*
 * Issues signed JWTs for API keys and checks them when they come back. Issuing joins the encoded
 * header and claims with a dot and appends an HMAC over exactly that text; parsing recomputes the
 * HMAC over the same bytes before it reads any claim value. Both directions take the secret from
 * the settings on each call and refuse to go on when it is empty. Parse failures go through one
 * helper, so they share a prefix.
 */
#include "accounts/apikeys/keytoken.h"

#include "accounts/apikeys/apikey_base64.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/time.h"
#include "data/gen/api_key.h"
#include "data/gen/tenant.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>

namespace nq::accounts::apikey {
namespace {

// Names match exactly, case included. A null result, as for "none", makes ParseKeyToken refuse the
// token before any HMAC is computed.
const EVP_MD* HashFor(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

std::optional<std::string> Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len)) {
    return std::nullopt;
  }
  // The digest is raw bytes, 32 of them for SHA-256, and may contain zeros, so the string is built
  // with an explicit length.
  return std::string(reinterpret_cast<char*>(out), len);
}

Error ParseError(std::string cause) { return Wrap(NewError(std::move(cause)), "parsing api key token: "); }

// A JSON object from one base64url segment.
std::optional<nlohmann::json> Segment(std::string_view seg) {
  auto raw = Base64URLDecode(seg);
  if (!raw) return std::nullopt;
  auto j = ParseJsonLimited(*raw, false);
  // An array or a bare number is valid JSON but is refused, because callers look members up by
  // name.
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A numeric date claim in nanoseconds; nullopt when absent, error when not a number.
Result<std::optional<long double>> NumericDate(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return std::optional<long double>();
  if (!it->is_number()) return ParseError(fmt::format("token is malformed: {} is invalid", name));
  // Fractions of a second survive the scaling: 1.5 becomes 1500000000.
  return std::optional<long double>(it->get<long double>() * 1e9L);
}

}  // namespace

Result<std::string> IssueToken(const data::ApiKey& key) {
  if (!key.Edges.Org) return NewError("api key has no org edge loaded");
  const int64_t exp = Time::Now().Unix() + kTokenLifetimeSeconds;
  const int64_t iat = Time::Now().Unix();

  nlohmann::ordered_json claims;
  claims["org_id"] = key.Edges.Org->ID.String();
  claims["key_id"] = key.KeyID;
  // Scopes that are not an array are written as null, which ParseKeyToken reads as an empty list.
  claims["scopes"] = key.Scopes.is_array() ? nlohmann::ordered_json(key.Scopes) : nlohmann::ordered_json(nullptr);
  claims["sub"] = key.KeyID;
  claims["exp"] = exp;
  claims["iat"] = iat;

  const std::string& secret = settings::Get().jwt_secret;
  if (secret.empty()) return Wrap(NewError("no token-signing secret configured"), "signing api key token: ");
  // The signature covers this encoded text, not the JSON behind it, so the string that is signed
  // must also be the one returned.
  std::string input = Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64URLEncode(claims.dump());
  auto sig = Hmac(EVP_sha256(), secret, input);
  if (!sig) return Wrap(NewError("HMAC failed"), "signing api key token: ");
  return input + "." + Base64URLEncode(*sig);
}

Result<KeyClaims> ParseKeyToken(std::string_view token) {
  const std::size_t d1 = token.find('.');
  // Exactly two dots are required. In a.b.c they stand at 1 and 3, so the signed text is a.b and
  // the signature starts at 4.
  const std::size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return ParseError("token is malformed: token contains an invalid number of segments");
  }
  auto header = Segment(token.substr(0, d1));
  if (!header) return ParseError("token is malformed: could not JSON decode header");
  auto claims = Segment(token.substr(d1 + 1, d2 - d1 - 1));
  if (!claims) return ParseError("token is malformed: could not JSON decode claim");

  auto alg_it = header->find("alg");
  // A missing or non-string alg becomes an empty name, which HashFor does not know, so the token
  // is refused below.
  std::string alg = alg_it != header->end() && alg_it->is_string() ? alg_it->get<std::string>() : "";
  const EVP_MD* md = HashFor(alg);
  if (!md) {
    std::string shown = alg_it == header->end() ? "<nil>" : alg_it->is_string() ? alg : alg_it->dump();
    return ParseError(fmt::format("token is unverifiable: unexpected signing method: {}", shown));
  }

  const std::string& secret = settings::Get().jwt_secret;
  if (secret.empty()) return ParseError("token is unverifiable: no token-signing secret configured");
  auto sig = Base64URLDecode(token.substr(d2 + 1));
  auto want = Hmac(md, secret, token.substr(0, d2));
  // The sizes are compared first because CRYPTO_memcmp reads that many bytes from both buffers.
  // Its running time does not tell where they differ. An HS512 token needs a 64-byte signature to
  // get this far.
  if (!sig || !want || sig->size() != want->size() || CRYPTO_memcmp(sig->data(), want->data(), sig->size()) != 0) {
    return ParseError("token signature is invalid: signature is invalid");
  }

  auto exp = NumericDate(*claims, "exp");
  if (!exp.ok()) return exp.error();
  auto nbf = NumericDate(*claims, "nbf");
  if (!nbf.ok()) return nbf.error();
  const long double now = static_cast<long double>(Time::Now().UnixNano());
  // *exp is the optional and **exp its value. There is no leeway: a token is expired at the very
  // instant exp names, while nbf admits it from its own instant on.
  if (*exp && !(now < **exp)) return ParseError("token has invalid claims: token is expired");
  if (*nbf && now < **nbf) return ParseError("token has invalid claims: token is not valid yet");

  KeyClaims out;
  // Absent and null both count as success and leave dst as it was; only a value of another type
  // fails.
  auto text = [&](const char* name, std::string& dst) -> bool {
    auto it = claims->find(name);
    if (it == claims->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    dst = it->get<std::string>();
    return true;
  };
  std::string org;
  if (!text("org_id", org) || !text("key_id", out.KeyID)) {
    return ParseError("token is malformed: could not JSON decode claim");
  }
  if (!org.empty()) {
    auto id = Uuid::Parse(org);
    if (!id.ok()) return ParseError("token is malformed: could not JSON decode claim");
    out.OrgID = *id;
  }
  if (auto it = claims->find("scopes"); it != claims->end() && !it->is_null()) {
    if (!it->is_array()) return ParseError("token is malformed: could not JSON decode claim");
    for (const auto& s : *it) {
      // One entry that is not a string fails the whole token, and the scopes collected so far are
      // dropped.
      if (!s.is_string()) return ParseError("token is malformed: could not JSON decode claim");
      out.Scopes.push_back(s.get<std::string>());
    }
  }
  return out;
}

}  // namespace nq::accounts::apikey
