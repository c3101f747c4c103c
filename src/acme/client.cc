/*
 * Runs certificate issuance as a chain of signed HTTPS requests, from the account to the
 * downloaded chain. Apart from the directory GET and the HEAD for a nonce, requests go through
 * Post, which signs them, collects the nonces that come back and turns error answers into
 * ProblemError. The directory, the spare nonces and the account URL are cached in the client and
 * change during these calls. NewOrder registers the account itself; the later steps do not, so
 * they belong after it: accept a challenge, wait for its authorization, finalize the order, then
 * fetch from the order's certificate URL.
 */
#include "acme/client.h"

#include "core/json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

namespace nq::acme {

namespace {

using json = nlohmann::json;

constexpr std::string_view kJose = "application/jose+json";
// Counts tries, not extra tries: attempts run from 1 and another needs attempt < 5, so a fifth
// badNonce goes back to the caller.
constexpr int kNonceRetries = 5;
constexpr auto kMaxRetryAfter = std::chrono::seconds(60);

// A missing member and one that is not a string both read as empty, so callers test for empty
// instead of handling type errors.
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads the nested error object of an order or a challenge: detail "no record" with type "t" gives
// "no record (t)". Without such an object the result is empty.
std::string ProblemDetail(const json& j) {
  auto it = j.find("error");
  if (it == j.end() || !it->is_object()) return {};
  std::string detail = Str(*it, "detail");
  std::string type = Str(*it, "type");
  return type.empty() ? detail : detail + " (" + type + ")";
}

// Arrays and bare values are refused here because the converters below look members up by key.
Result<json> ParseJson(const HttpsResponse& res, std::string_view what) {
  json j = ParseJsonLimited<json>(res.body, false);
  if (j.is_discarded() || !j.is_object()) return Errorf("acme: {}: answer is not a JSON object", what);
  return j;
}

// The URL comes from the caller, as it is not read from the JSON: NewOrder takes it from the
// Location header, while GetOrder and Finalize pass the one they already hold.
Order ToOrder(const json& j, std::string url) {
  Order o;
  o.url = std::move(url);
  o.status = Str(j, "status");
  o.finalize = Str(j, "finalize");
  o.certificate = Str(j, "certificate");
  o.error = ProblemDetail(j);
  if (auto it = j.find("authorizations"); it != j.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) o.authorizations.push_back(a.get<std::string>());
    }
  }
  return o;
}

Authorization ToAuthorization(const json& j, std::string url) {
  Authorization a;
  a.url = std::move(url);
  a.status = Str(j, "status");
  if (auto id = j.find("identifier"); id != j.end() && id->is_object()) a.identifier = Str(*id, "value");
  if (auto it = j.find("challenges"); it != j.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (!c.is_object()) continue;
      a.challenges.push_back(
          Challenge{Str(c, "type"), Str(c, "url"), Str(c, "token"), Str(c, "status"), ProblemDetail(c)});
    }
  }
  return a;
}

}  // namespace

// With neither detail nor type, status 500 reads "acme: request failed, status 500".
std::string ProblemError::Message() const {
  std::string text = "acme: " + (detail_.empty() ? "request failed" : detail_);
  if (!type_.empty()) text += " (" + type_ + ")";
  return text + ", status " + std::to_string(status_);
}

// http_ is built from opts_, not from the parameter, which has been moved from by then; this
// relies on opts_ being declared before http_.
Client::Client(ClientOptions opts, EcKey account_key)
    : opts_(std::move(opts)), key_(std::move(account_key)), http_(opts_.extra_ca_file, opts_.request_timeout) {}

std::string Client::KeyAuthorization(const std::string& token) const { return token + "." + key_.Thumbprint(); }

Error Client::Discover(const Context& ctx) {
  // One successful fetch serves the client's whole life. A failed or incomplete directory leaves
  // dir_ unset, so the next call fetches again.
  if (dir_) return Error();
  auto res = http_.Do(ctx, "GET", opts_.directory_url);
  if (!res.ok()) return res.error();
  if (res->status != 200) return Errorf("acme: directory {}: status {}", opts_.directory_url, res->status);
  auto j = ParseJson(*res, "directory");
  if (!j.ok()) return j.error();
  Directory d{Str(*j, "newNonce"), Str(*j, "newAccount"), Str(*j, "newOrder")};
  if (d.new_nonce.empty() || d.new_account.empty() || d.new_order.empty()) {
    return NewError("acme: directory lacks newNonce, newAccount or newOrder");
  }
  dir_ = std::move(d);
  return Error();
}

Result<std::string> Client::Nonce(const Context& ctx) {
  // A nonce is good for one request, so taking it also removes it. The newest goes first, being
  // the least likely to have expired.
  if (!nonces_.empty()) {
    std::string n = std::move(nonces_.back());
    nonces_.pop_back();
    return n;
  }
  if (Error e = Discover(ctx)) return e;
  auto res = http_.Do(ctx, "HEAD", dir_->new_nonce);
  if (!res.ok()) return res.error();
  std::string n = res->Header("replay-nonce");
  if (n.empty()) return NewError("acme: the CA sent no nonce");
  return n;
}

Result<HttpsResponse> Client::Post(const Context& ctx, const std::string& url,
                                   const std::optional<std::string>& payload, std::string_view accept) {
  if (Error e = Discover(ctx)) return e;
  for (int attempt = 1;; ++attempt) {
    auto nonce = Nonce(ctx);
    if (!nonce.ok()) return nonce.error();
    // The header is rebuilt on each attempt because the nonce is part of what gets signed; a retry
    // therefore needs a new signature too.
    json header = {{"alg", "ES256"}, {"nonce", *nonce}, {"url", url}};
    // Until Register has stored an account URL the CA can't look the key up, so the public key
    // itself travels in the header. Afterwards the account URL takes its place; RFC 8555 allows
    // just one of the two.
    if (kid_.empty()) {
      header["jwk"] = json::parse(key_.JwkJson());
    } else {
      header["kid"] = kid_;
    }
    std::string protected64 = Base64Url(header.dump());
    // A POST-as-GET has an empty payload, and the signing input then ends in the dot.
    std::string payload64 = payload ? Base64Url(*payload) : std::string();
    auto sig = key_.SignES256(protected64 + "." + payload64);
    if (!sig.ok()) return sig.error();
    json jws = {{"protected", protected64}, {"payload", payload64}, {"signature", Base64Url(*sig)}};

    auto res = http_.Do(ctx, "POST", url, kJose, jws.dump(), accept);
    if (!res.ok()) return res.error();
    // Saved before the status is checked, since error answers carry nonces as well. After badNonce
    // the retry picks up this very nonce from the back of the list.
    if (std::string n = res->Header("replay-nonce"); !n.empty()) nonces_.push_back(std::move(n));
    if (res->status < 400) return res;

    // A body that is not a JSON object leaves type and detail empty, and the error then carries
    // the status alone.
    json problem = ParseJsonLimited<json>(res->body, false);
    std::string type = problem.is_object() ? Str(problem, "type") : std::string();
    std::string detail = problem.is_object() ? Str(problem, "detail") : std::string();
    if (type == "urn:ietf:params:acme:error:badNonce" && attempt < kNonceRetries) continue;
    return Error(std::make_shared<ProblemError>(static_cast<int>(res->status), type, detail));
  }
}

Error Client::Register(const Context& ctx) {
  if (!kid_.empty()) return Error();
  // Needed although Post also discovers: dir_ is dereferenced for Post's URL argument before Post
  // runs.
  if (Error e = Discover(ctx)) return e;
  auto res = Post(ctx, dir_->new_account, json{{"termsOfServiceAgreed", true}}.dump());
  if (!res.ok()) return res.error();
  std::string kid = res->Header("location");
  if (kid.empty()) return NewError("acme: register account: the CA sent no account URL");
  kid_ = std::move(kid);
  return Error();
}

Result<Order> Client::NewOrder(const Context& ctx, const std::vector<std::string>& dns_names) {
  if (Error e = Register(ctx)) return e;
  json ids = json::array();
  for (const auto& n : dns_names) ids.push_back({{"type", "dns"}, {"value", n}});
  // dir_ is set here, because kid_ is stored only after a successful Discover.
  auto res = Post(ctx, dir_->new_order, json{{"identifiers", ids}}.dump());
  if (!res.ok()) return res.error();
  auto j = ParseJson(*res, "new order");
  if (!j.ok()) return j.error();
  Order o = ToOrder(*j, res->Header("location"));
  if (o.url.empty()) return NewError("acme: new order: the CA sent no order URL");
  return o;
}

Result<Order> Client::GetOrder(const Context& ctx, const std::string& url) {
  auto res = Post(ctx, url, std::nullopt);
  if (!res.ok()) return res.error();
  auto j = ParseJson(*res, "order");
  if (!j.ok()) return j.error();
  return ToOrder(*j, url);
}

Result<Authorization> Client::GetAuthorization(const Context& ctx, const std::string& url) {
  auto res = Post(ctx, url, std::nullopt);
  if (!res.ok()) return res.error();
  auto j = ParseJson(*res, "authorization");
  if (!j.ok()) return j.error();
  return ToAuthorization(*j, url);
}

Error Client::Accept(const Context& ctx, const Challenge& ch) {
  // The empty JSON object is what starts validation; a nullopt payload would merely read the
  // challenge.
  auto res = Post(ctx, ch.url, std::string("{}"));
  return res.ok() ? Error() : res.error();
}

Error Client::Sleep(const Context& ctx, const HttpsResponse& res) const {
  std::chrono::milliseconds wait = opts_.poll_interval;
  std::string after = res.Header("retry-after");
  // Only the seconds form is honoured; an HTTP date keeps the poll interval. At most five digits
  // pass, so stoi can't overflow: "120" becomes 60 seconds through the cap, while "100000" is
  // ignored.
  if (!after.empty() && std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      after.size() < 6) {
    wait = std::min<std::chrono::milliseconds>(std::chrono::seconds(std::stoi(after)), kMaxRetryAfter);
  }
  auto until = std::chrono::steady_clock::now() + wait;
  // Sleeps in slices of at most 50 ms so that a cancelled context is noticed soon, even during a
  // long wait.
  while (std::chrono::steady_clock::now() < until) {
    if (Error e = ctx.Err()) return e;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        until - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
  }
  return ctx.Err();
}

Result<Authorization> Client::WaitAuthorization(const Context& ctx, const std::string& url) {
  for (;;) {
    auto res = Post(ctx, url, std::nullopt);
    if (!res.ok()) return res.error();
    auto j = ParseJson(*res, "authorization");
    if (!j.ok()) return j.error();
    Authorization a = ToAuthorization(*j, url);
    // Any other status ends the wait, "invalid" included, so the caller must still check for
    // "valid".
    if (a.status != "pending") return a;
    if (Error e = Sleep(ctx, *res)) return WrapWithText(e, "acme: waiting for authorization: " + e.Message());
  }
}

Result<Order> Client::Finalize(const Context& ctx, const Order& order, const std::string& csr_der) {
  auto res = Post(ctx, order.finalize, json{{"csr", Base64Url(csr_der)}}.dump());
  if (!res.ok()) return res.error();
  // The answer to the finalize request is itself an order, so it is examined before any polling.
  // The loop has no limit of its own; the context ends it.
  for (;;) {
    auto j = ParseJson(*res, "order");
    if (!j.ok()) return j.error();
    Order o = ToOrder(*j, order.url);
    if (o.status == "valid") return o;
    // "ready" counts as still in progress here. Other states, such as "invalid" or an empty
    // status, end in an error.
    if (o.status != "processing" && o.status != "ready") {
      return Errorf("acme: order {}: {}", o.status, o.error.empty() ? "not issued" : o.error);
    }
    if (Error e = Sleep(ctx, *res)) return WrapWithText(e, "acme: waiting for the certificate: " + e.Message());
    // Polling reads the order's own URL, since posting to the finalize URL again would submit the
    // CSR a second time.
    res = Post(ctx, order.url, std::nullopt);
    if (!res.ok()) return res.error();
  }
}

Result<std::string> Client::FetchCertificate(const Context& ctx, const std::string& url) {
  auto res = Post(ctx, url, std::nullopt, "application/pem-certificate-chain");
  if (!res.ok()) return res.error();
  if (res->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return NewError("acme: certificate download: no PEM certificate in the answer");
  }
  return std::move(res->body);
}

}  // namespace nq::acme
