/*
 * Signs broker requests and attaches the result as headers. Sign checks the credentials, draws a
 * nonce and takes the current time; SignAt builds the canonical text from the request and those
 * values, signs it and sets the four headers. Method and URL must be final by then, because both
 * are read from the request.
 */
#include "federation/brokerauth.h"

#include "core/url.h"
#include "federation/signed_text.h"

#include <algorithm>

namespace nq::brokerauth {
namespace {

// Drops headers of the same name in any letter case before adding the new one, so signing a
// request again replaces the old values: an existing "x-nq-nonce" gives way to "X-NQ-Nonce".
void SetHeader(net::Request& r, std::string name, std::string value) {
  auto same = [&](const auto& h) {
    return h.first.size() == name.size() &&
           std::equal(h.first.begin(), h.first.end(), name.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                  std::tolower(static_cast<unsigned char>(b)); });
  };
  std::erase_if(r.headers, same);
  r.headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace

// A missing key and a missing tenant id are told apart by Sign's texts.
Error Auth::Apply(net::Request& r, std::string_view body) const { return Sign(r, key.get(), tenant_id, body); }

std::string BodyHashHex(std::string_view body) { return fedcrypto::Sha256Hex(body); }

std::string Canonicalize(std::string_view method, std::string_view path, std::string_view body_hash,
                         std::string_view timestamp, std::string_view nonce) {
  return signedtext::RequestText(method, path, body_hash, timestamp, nonce);
}

Result<std::string> NewNonce() {
  unsigned char raw[16];
  if (Error e = fedcrypto::RandomBytes(raw, sizeof raw)) return e;
  // 16 bytes become 24 characters, padding included. The text form is both signed and sent.
  return fedcrypto::Base64({reinterpret_cast<const char*>(raw), sizeof raw});
}

Result<std::string> RequestPath(const std::string& u) {
  auto parsed = url::Parse(u);
  if (!parsed.ok()) return parsed.error();
  return parsed->path;
}

Error Sign(net::Request& r, const fedcrypto::Ed25519Key* key, const std::string& tenant_id, std::string_view body) {
  // SignAt repeats these two checks because it can be called directly. Here they come before any
  // random bytes are drawn.
  if (!key) return NewError("brokerauth: nil signing key");
  if (tenant_id.empty()) return NewError("brokerauth: empty tenant_id");
  auto nonce = NewNonce();
  if (!nonce.ok()) return Wrap(nonce.error(), "brokerauth: nonce: ");
  return SignAt(r, key, tenant_id, body, Time::Now(), *nonce);
}

Error SignAt(net::Request& r, const fedcrypto::Ed25519Key* key, const std::string& tenant_id, std::string_view body,
             const Time& now, const std::string& nonce) {
  if (!key) return NewError("brokerauth: nil signing key");
  if (tenant_id.empty()) return NewError("brokerauth: empty tenant_id");
  auto path = RequestPath(r.url);
  if (!path.ok()) return Wrap(path.error(), "brokerauth: ");
  // The same string goes into the signed text and the header; formatting the time twice could make
  // them differ.
  std::string ts = signedtext::Timestamp(now);
  std::string text = Canonicalize(r.method, *path, BodyHashHex(body), ts, nonce);
  auto sig = key->Sign(text);
  if (!sig.ok()) return Wrap(sig.error(), "brokerauth: ");
  // Headers are touched only after the last step that can fail, so an error leaves the request as
  // it was.
  SetHeader(r, "X-NQ-Tenant", tenant_id);
  SetHeader(r, "X-NQ-Timestamp", std::move(ts));
  SetHeader(r, "X-NQ-Nonce", nonce);
  SetHeader(r, "X-NQ-Signature", fedcrypto::Base64(*sig));
  return {};
}

}  // namespace nq::brokerauth
