/*
 * Runs outgoing HTTP requests under a size cap and helps callers read the answers. Fetch gathers
 * the body in memory, while FetchStreamed hands the body of a 200 to a callback piece by piece.
 * Both stop the transfer from inside the body handler, and so must tell their own stop from a real
 * failure when the client returns an error.
 */
#include "inventory/outbound.h"

#include "core/json.h"
#include "core/strings.h"

#include <fmt/format.h>

#include <limits>

namespace nq::inventory {
namespace {

std::string_view Reason(int s) {
  switch (s) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

// A code without a known phrase is given alone: 404 gives "404 Not Found", 418 just "418".
std::string StatusLine(int status) {
  std::string_view r = Reason(status);
  return r.empty() ? std::to_string(status) : fmt::format("{} {}", status, r);
}

Result<Answer> Fetch(const Context& ctx, const net::HttpClient& http, net::Request r, size_t cap) {
  Answer a;
  r.on_body = [&a, cap](int status, std::string_view chunk) {
    a.status = status;
    // With a cap of 10 and 8 bytes held, a chunk of 5 adds 2 and ends the transfer. The body never
    // exceeds the cap, so the subtraction can't wrap.
    if (a.body.size() + chunk.size() > cap) {
      a.body.append(chunk.substr(0, cap - a.body.size()));
      a.cut = true;
      return false;
    }
    a.body.append(chunk);
    return true;
  };
  // One byte above the cap, so that a body of exactly the cap still fits the client's own limit.
  r.max_response_bytes = cap + 1;
  auto resp = http.Do(ctx, r);
  if (!resp.ok()) {
    // A cut body is a usable answer, though without headers; a cancelled context still counts as
    // an error.
    if (a.cut && !ctx.Err()) return a;
    return resp.error();
  }
  a.status = resp->status;
  a.headers = resp->headers;
  return a;
}

Result<Streamed> FetchStreamed(const Context& ctx, const net::HttpClient& http, net::Request r, size_t cap,
                               const std::function<bool(std::string_view)>& write) {
  Streamed a;
  size_t seen = 0;
  bool stopped = false;
  r.on_body = [&](int status, std::string_view chunk) {
    a.status = status;
    // Bodies of other statuses are read but not passed on, so `write` sees no error page.
    if (status != 200) return true;
    if (seen + chunk.size() > cap) {
      chunk = chunk.substr(0, cap - seen);
      a.cut = true;
    }
    seen += chunk.size();
    // The shortened chunk is written before stopping. If `write` itself refuses, `cut` stays
    // false, which lets the caller tell the two apart.
    stopped = !write(chunk) || a.cut;
    return !stopped;
  };
  r.max_response_bytes = std::numeric_limits<size_t>::max() / 2;  // the cap is ours
  auto resp = http.Do(ctx, r);
  if (!resp.ok()) {
    if (stopped && !ctx.Err()) return a;
    return resp.error();
  }
  a.status = resp->status;
  a.headers = resp->headers;
  return a;
}

// Returns the first match, ignoring case; a missing header and an empty one look the same.
std::string HeaderOf(const net::HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (strings::EqualFold(k, name)) return v;
  }
  return "";
}

// Turns the parser's exception into an error result, so bad JSON from the other side is reported
// as unavailable.
Result<nlohmann::json> DecodeJson(std::string_view body) {
  try {
    return ParseJsonLimited(body);
  } catch (const nlohmann::json::exception& e) {
    return NewError(ErrorKind::kUnavailable, e.what());
  }
}

std::string TextOf(const nlohmann::json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace nq::inventory
