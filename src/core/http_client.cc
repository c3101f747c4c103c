/*
 * Runs one blocking libcurl transfer per call. Do builds a fresh easy handle from the request and
 * the client's options, and curl calls back into the functions here for head lines, body chunks,
 * uploads, progress and new sockets. A callback can only tell curl to go on or to stop, so the
 * body and socket callbacks leave their reason in the shared Transfer. Once curl returns, Do turns
 * that reason, or curl's own code, into the error or the answer.
 */
#include "core/http_client.h"

#include "core/spool.h"
#include "core/strings.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

namespace nq::net {

namespace {

void GlobalInit() {
  // curl's global set-up has to come before its other calls. With the once flag, threads making
  // their first requests together wait for a single initialization.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks of one transfer share.
struct Transfer {
  // The pointers here borrow from Do's locals, its arguments and the client; they need to stay
  // valid only until the transfer ends, which is before Do returns.
  const Context* ctx;
  const ClientOptions* opts;
  const AddressGuard* guard;  // the request's, else the client's; null: none
  std::string host;
  // The most body bytes that resp may keep. Chunks handed to on_body are not counted against it.
  size_t cap = 0;
  Response* resp;
  bool too_big = false;
  Error refused;  // set by the address guard
  const Request* req = nullptr;
  CURL* curl = nullptr;
  bool stopped = false;  // the streaming reader ended the transfer
  bool cut = false;      // the body reached the cap of a request that cuts
};

// Returns the number of bytes taken. curl treats a shorter count as a write failure and ends the
// transfer, so each return of 0 for a refused chunk first sets the flag that tells Do why.
size_t OnBody(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->req->on_body) {
    // The status is asked of the handle because resp->status may still be 0 while the body
    // arrives.
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (!t->req->on_body(static_cast<int>(status), std::string_view(p, len))) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  // A body of exactly cap bytes passes. With a cap of 10 and 8 bytes held, a chunk of 5 would make
  // 13: a request that cuts takes 2 more bytes and stops, another fails.
  if (t->resp->body.size() + len > t->cap) {
    if (t->req->cut_at_cap) {
      t->resp->body.append(p, t->cap - t->resp->body.size());
      t->cut = true;
      return 0;  // ends the transfer; the part read is the answer
    }
    t->too_big = true;
    return 0;  // aborts the transfer
  }
  t->resp->body.append(p, len);
  return len;
}

size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(p, size * n);
  // A blank line closes the head of each response, interim ones and redirects included, so the
  // status decides whether this is the one to announce.
  if (line == "\r\n" || line == "\n") {
    if (t->req->on_head) {
      long status = 0;
      curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
      // A 304 is an answer in itself, and a 3xx without Location gives curl nowhere to go, so both
      // count as final even when redirects are followed.
      const bool followed = t->req->follow_redirects && status >= 300 && status < 400 && status != 304 &&
                            !t->resp->Header("Location").empty();
      if (status >= 200 && !followed) {
        // Do fills in the status only after the transfer, so it is set early for on_head to see.
        t->resp->status = static_cast<int>(status);
        t->req->on_head(*t->resp);
      }
    }
    return size * n;
  }
  if (line.starts_with("HTTP/")) {
    t->resp->headers.clear();  // a new response (after an interim one or a redirect)
    const size_t sp = line.find(' ');
    // "HTTP/1.1 401 Unauthorized" leaves "401 Unauthorized". An HTTP/2 response has no reason
    // text, so only the code remains.
    t->resp->status_line = sp == std::string_view::npos ? "" : std::string(strings::Trim(line.substr(sp + 1)));
    return size * n;
  }
  size_t colon = line.find(':');
  // A line without a header name is skipped but still reported as taken, since a shorter count
  // would end the transfer.
  if (colon == std::string_view::npos || colon == 0) return size * n;
  t->resp->headers.emplace_back(std::string(strings::Trim(line.substr(0, colon))),
                                std::string(strings::Trim(line.substr(colon + 1))));
  // A kept body of announced length is received into one buffer (up to the cap).
  if (!t->req->on_body && t->req->method != "HEAD" &&
      strings::EqualFold(t->resp->headers.back().first, "Content-Length")) {
    const std::string& v = t->resp->headers.back().second;
    size_t announced = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), announced);
    // The length is only a hint and is used only if the whole value is a number. The cap bounds
    // it: an announced 1000000000 under the default cap reserves 16777216 bytes. OnBody still
    // checks what really arrives.
    if (ec == std::errc() && end == v.data() + v.size()) t->resp->body.reserve(std::min(announced, t->cap));
  }
  return size * n;
}

// Feeds a spooled request body to curl.
struct SpoolReader {
  const Spool* spool;
  size_t offset = 0;
};

size_t OnRead(char* out, size_t size, size_t n, void* ud) {
  auto* r = static_cast<SpoolReader*>(ud);
  auto got = r->spool->ReadAt(r->offset, out, size * n);
  // A failed read must abort, because returning 0 would tell curl that the body is complete.
  if (!got.ok()) return CURL_READFUNC_ABORT;
  r->offset += *got;
  return *got;
}

int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // curl calls this repeatedly during the transfer, even while no data moves, which is how a
  // cancelled context ends a stalled request. A nonzero result makes curl return
  // CURLE_ABORTED_BY_CALLBACK.
  return static_cast<Transfer*>(ud)->ctx->Done() ? 1 : 0;
}

// Runs the address guard on every address curl is about to connect to.
curl_socket_t OnOpenSocket(void* ud, curlsocktype purpose, struct curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(ud);
  if (purpose == CURLSOCKTYPE_IPCXN && t->guard) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw = nullptr;
    if (addr->family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_addr;
    if (addr->family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_addr;
    // For any other address family raw stays null. Such an address is refused, as there is no text
    // form to show the guard.
    if (!raw || !inet_ntop(addr->family, raw, text, sizeof text)) {
      t->refused = NewError("unsupported address family");
      return CURL_SOCKET_BAD;
    }
    if (Error e = (*t->guard)(t->host, text)) {
      t->refused = e;
      return CURL_SOCKET_BAD;
    }
  }
  // Installing this callback replaces curl's own socket creation, so an accepted address needs its
  // socket made here.
  return ::socket(addr->family, addr->socktype, addr->protocol);
}

// Adds the extra bundle's certificates to the connection's trust store.
CURLcode AddExtraCAs(CURL*, void* ssl_ctx, void* ud) {
  const auto* file = static_cast<const std::string*>(ud);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // A bundle that cannot be loaded fails the transfer rather than letting it go on with the
  // system's certificates alone.
  return X509_STORE_load_file(store, file->c_str()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// Uses curl's own URL parser, so the guard is given the host as curl reads it. Text that curl
// cannot parse gives an empty host.
std::string HostOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return "";
  }
  std::string out(host);
  curl_free(host);
  return out;
}

std::string MethodWord(std::string_view method) {
  // "Post", "Get", ... as the messages name the call.
  std::string w = strings::Lower(method);
  if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (strings::EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Response::Links(std::string_view rel) const {
  std::vector<std::string> out;
  for (const auto& [k, v0] : headers) {
    if (!strings::EqualFold(k, "link")) continue;
    std::string_view v = v0;
    // <target>;rel="up"  (one link per field)
    size_t open = v.find('<'), close = v.find('>');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    // Only the field's parameters are lower-cased, so callers must give rel in lower case.
    std::string params = strings::Lower(v.substr(close + 1));
    if (params.find("rel=\"" + std::string(rel) + "\"") != std::string::npos ||
        params.find("rel=" + std::string(rel)) != std::string::npos) {
      // For <abc>;rel="up" the brackets are at 0 and 4, so the 3 characters from 1 are taken:
      // "abc".
      out.emplace_back(v.substr(open + 1, close - open - 1));
    }
  }
  return out;
}

Result<nlohmann::json> Response::Json() const {
  // The last argument turns exceptions off; bad input then gives a discarded value, which becomes
  // an error below.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Errorf("response with status {} is not JSON", status);
  return j;
}

HttpClient::HttpClient(ClientOptions o) : opts_(std::move(o)) {}

Result<Response> HttpClient::Do(const Context& ctx, const Request& r) const {
  const std::string what = fmt::format("{} {}", MethodWord(r.method), Quote(r.url));
  if (Error e = ctx.Err()) return Wrap(e, what + ": ");
  GlobalInit();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return Errorf("{}: curl cannot create a request", what);
  CURL* c = curl.get();

  std::unique_ptr<curl_slist, SlistFree> list;
  // Appending to a null list creates its first node, so ownership is released for the call and
  // taken back with the returned head.
  auto add = [&list](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
  bool has_ua = false;
  for (const auto& [k, v] : r.headers) {
    // curl reads "Name:" with nothing after it as an order to drop that header, hence the
    // semicolon form. The loop below uses the dropping form on purpose.
    add(v.empty() ? k + ";" : k + ": " + v);  // "Name;" sends an empty value
    has_ua = has_ua || strings::EqualFold(k, "User-Agent");
  }
  for (const char* h : {"Accept", "Content-Type", "Expect"}) {
    bool given = false;
    for (const auto& [k, v] : r.headers) given = given || strings::EqualFold(k, h);
    if (!given) add(std::string(h) + ":");  // suppress the one curl would add
  }
  if (!has_ua && !opts_.user_agent.empty()) add("User-Agent: " + opts_.user_agent);

  Response resp;
  const AddressGuard* guard = r.address_guard ? &r.address_guard : opts_.address_guard ? &opts_.address_guard : nullptr;
  // The values follow the field order of Transfer; stopped and cut are left at false.
  Transfer t{&ctx, &opts_, guard, HostOf(r.url), r.max_response_bytes.value_or(opts_.max_response_bytes), &resp, false, Error(), &r, c};
  auto timeout = r.timeout.value_or(opts_.timeout);
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  // The same list governs the first URL and redirects, so a redirect cannot lead to a protocol the
  // client does not allow.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, opts_.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, opts_.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, r.insecure_skip_verify ? 0L : 1L);
  // The value 2 requires the certificate to match the host name; 0 turns the check off.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, r.insecure_skip_verify ? 0L : 2L);
  // Keeps curl from using signals for its time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Zero lifts this overall limit, as a long stream needs; the connect limit and the context still
  // apply.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connect_timeout.count()));
  // curl keeps the pointer and does not copy the list, so the list has to live until the transfer
  // is over.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // curl calls the progress function only when its progress meter is not switched off, and off is
  // the default.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (guard) {
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  }
  if (opts_.no_proxy) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // "" switches the environment's proxy off
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  } else if (!opts_.proxy.empty()) {
    curl_easy_setopt(c, CURLOPT_PROXY, opts_.proxy.c_str());
  }
  if (opts_.http1_only) curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (!opts_.extra_ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, AddExtraCAs);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &opts_.extra_ca_file);
  }
  SpoolReader reader{r.body_spool};
  if (!r.aws_sigv4.empty()) {
    // With this option curl uses the user name and password as the access key and secret for
    // signing.
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, r.aws_sigv4.c_str());
    curl_easy_setopt(c, CURLOPT_USERNAME, r.aws_access_key.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, r.aws_secret_key.c_str());
  }
  if (r.body_spool && r.method != "POST" && r.method != "PUT" && r.method != "PATCH") {
    return Errorf("{}: a spooled body needs POST, PUT or PATCH", what);
  }
  if (r.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH" || r.method == "DELETE") {
    if (r.method == "POST") {
      // This selects curl's own POST handling. A custom request only replaces the method word, and
      // the body options below decide what is sent.
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (r.body_spool) {
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(c, CURLOPT_READDATA, &reader);
      // With the size known in advance, curl can announce the length of the body.
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.body_spool->size()));
      // The upload option makes a PUT; the method word stays the request's.
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (r.method != "DELETE" || !r.body.empty()) {
      // curl reads straight from r.body without copying it, and the explicit size lets it hold
      // zero bytes. An empty POST, PUT or PATCH body is set as well, since a POST without these
      // fields would take its body from curl's read function.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
  } else if (r.method != "GET") {
    return Errorf("{}: unsupported method", what);
  }

  CURLcode rc = curl_easy_perform(c);
  // The context's own error is passed on, wrapped, in place of curl's text about an aborted
  // callback.
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return Wrap(ctx.Err(), what + ": ");
  // The write error was provoked by OnBody at the cap, so the part kept counts as a complete
  // answer.
  if (t.cut && rc == CURLE_WRITE_ERROR) rc = CURLE_OK;
  // The recorded reasons come before rc, because curl would report a full body and a stopped
  // reader alike as a write error.
  if (t.too_big) return Errorf("{}: response body larger than {} bytes", what, t.cap);
  if (t.stopped) return Errorf("{}: stream ended by reader", what);
  // One refused address fails the call, whatever curl did with other addresses of the host.
  if (t.refused) return Wrap(t.refused, what + ": address refused: ");
  if (rc != CURLE_OK) return Errorf("{}: {}", what, curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  return resp;
}

Result<Response> HttpClient::Get(const Context& ctx, const std::string& url, HeaderList headers) const {
  Request r;
  r.url = url;
  r.headers = std::move(headers);
  return Do(ctx, r);
}

Result<Response> HttpClient::PostJSON(const Context& ctx, const std::string& url, const nlohmann::json& body,
                                      HeaderList headers) const {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = std::move(headers);
  // Do finds this header among the given ones and therefore does not suppress Content-Type.
  r.headers.emplace_back("Content-Type", "application/json");
  // dump() throws if a string in the JSON is not valid UTF-8, so that case does not arrive as an
  // error Result.
  r.body = body.dump();
  return Do(ctx, r);
}

}  // namespace nq::net
