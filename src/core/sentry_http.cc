#include "core/sentry_http.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace nq::sentry {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const Context* ctx;
  HttpResponse* resp;
};

size_t OnBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<Transfer*>(ud)->resp->body.append(p, size * n);
  return size * n;
}

size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->resp->headers.clear();  // a new response (after an interim one)
    return size * n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->resp->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(ud)->ctx->Done() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool HasHeader(const HeaderList& hs, std::string_view name) {
  for (const auto& [k, v] : hs) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
  }
  return false;
}

}  // namespace

Result<HttpResponse> HttpPost(const Context& ctx, const std::string& url, const HeaderList& headers,
                              std::string_view body, std::chrono::milliseconds timeout) {
  if (Error e = ctx.Err()) return e;
  GlobalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return NewError("curl: cannot create a request");
  curl_slist* raw = nullptr;
  for (const auto& [k, v] : headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;  // "Name;" sends an empty value
    raw = curl_slist_append(raw, line.c_str());
  }
  // Suppress the headers curl would add on its own.
  for (const char* h : {"Accept", "Content-Type", "Expect"}) {
    if (!HasHeader(headers, h)) raw = curl_slist_append(raw, (std::string(h) + ":").c_str());
  }
  std::unique_ptr<curl_slist, SlistDeleter> list(raw);

  HttpResponse resp;
  Transfer t{&ctx, &resp};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return Wrap(ctx.Err(), fmt::format("Post {}: ", Quote(url)));
  if (rc != CURLE_OK) return Errorf("Post {}: {}", Quote(url), curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  return resp;
}

}  // namespace nq::sentry
