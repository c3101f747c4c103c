#include "acme/https_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace nq::acme {

namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<HttpsResponse*>(user)->body.append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* res = static_cast<HttpsResponse*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    res->headers.clear();  // a new response (after an interim one)
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    res->headers.emplace(Lower(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->Done() ? 1 : 0;
}

// Adds the extra bundle's certificates to the connection's trust store.
CURLcode AddExtraCAs(CURL*, void* ssl_ctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  return X509_STORE_load_file(store, file->c_str()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string HttpsResponse::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

std::vector<std::string> HttpsResponse::Links(std::string_view rel) const {
  std::vector<std::string> out;
  auto [from, to] = headers.equal_range("link");
  for (auto it = from; it != to; ++it) {
    std::string_view v = it->second;
    // <target>;rel="up"  (one link per field, as ACME servers send them)
    size_t open = v.find('<'), close = v.find('>');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    std::string params = Lower(v.substr(close + 1));
    if (params.find("rel=\"" + std::string(rel) + "\"") != std::string::npos ||
        params.find("rel=" + std::string(rel)) != std::string::npos) {
      out.emplace_back(v.substr(open + 1, close - open - 1));
    }
  }
  return out;
}

HttpsClient::HttpsClient(std::string extra_ca_file, std::chrono::milliseconds timeout)
    : extra_ca_file_(std::move(extra_ca_file)), timeout_(timeout) {}

Result<HttpsResponse> HttpsClient::Do(const Context& ctx, std::string_view method, const std::string& url,
                                      std::string_view content_type, std::string_view body,
                                      std::string_view accept) const {
  if (url.rfind("https://", 0) != 0) return Errorf("acme: refusing non-https URL {}", Quote(url));
  GlobalInit();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return NewError("acme: curl init failed");
  HttpsResponse res;
  std::unique_ptr<curl_slist, SlistFree> hdrs;
  auto add_header = [&](const std::string& h) { hdrs.reset(curl_slist_append(hdrs.release(), h.c_str())); };
  add_header("User-Agent: nqdb-acme");
  if (!content_type.empty()) add_header("Content-Type: " + std::string(content_type));
  if (!accept.empty()) add_header("Accept: " + std::string(accept));
  add_header("Expect:");

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &res);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &res);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  if (!extra_ca_file_.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, AddExtraCAs);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &extra_ca_file_);
  }
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (method != "GET") {
    return Errorf("acme: unsupported method {}", method);
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return WrapWithText(ctx.Err(), "acme: " + ctx.Err().Message());
  if (rc != CURLE_OK) return Errorf("acme: {} {}: {}", method, url, curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  return res;
}

}  // namespace nq::acme
