// What the four model clients share: one POST whose answer is read as it
// arrives (server-sent event lines handed over one by one, or a plain JSON
// body kept whole), error-body cuts, base addresses and answer speed.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"
#include "tavik/llm.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace nq::tavik::providers {

// Stream lines longer than this end the reading.
inline constexpr size_t kMaxLine = size_t{8} << 20;
// Error bodies of streamed calls are read this far.
inline constexpr size_t kMaxErrorBody = 8192;

// `body` cut to `n` bytes, "…" added when cut.
std::string Cut(std::string_view body, size_t n);
// Completion tokens per second, to one decimal; 0 below 10 ms or without tokens.
double TokensPerSecond(int64_t completion, int64_t latency_ms);
// `configured` without trailing slashes, or `fallback` when it is empty.
std::string BaseURL(const std::string& configured, const std::string& fallback);
int64_t MillisSince(std::chrono::steady_clock::time_point start);

struct Exchange {
  Error send_error;  // the request failed before any answer arrived
  Error read_error;  // the answer broke off (or a line was too long)
  int status = 0;
  bool event_stream = false;  // the answer was read as event lines
  std::string body;           // the error body (at most kMaxErrorBody) or the plain body
  std::chrono::steady_clock::time_point start;
};

// The payload of a "data:" line, white space trimmed; nothing for other lines.
bool DataPayload(std::string_view line, std::string_view& payload);

// POSTs `body`. An answer of status 400 or more keeps the first
// kMaxErrorBody bytes of its body. Otherwise the answer is an event stream
// unless its first byte that is not white space opens a JSON value, in which
// case the whole body is kept (up to the client's answer cap); each line of a
// stream goes to `on_line` as it arrives, and `on_line` returning false ends
// the reading without an error.
Exchange Post(const Context& ctx, const net::HttpClient& http, const std::string& url, net::HeaderList headers,
              std::string body, const std::function<bool(std::string_view line)>& on_line);

// Reading parsed answers leniently: a member of another type counts as absent.
const boost::json::value* Member(const boost::json::value* v, std::string_view key);
std::string Text(const boost::json::value* v);
int64_t Int(const boost::json::value* v);
// Parses one stream line after another into memory it reuses, so a line costs
// no allocation beyond what outgrows the buffer.
class JsonLine {
 public:
  JsonLine();
  ~JsonLine();
  JsonLine(const JsonLine&) = delete;
  JsonLine& operator=(const JsonLine&) = delete;
  // The parsed value, valid until the next call; null when `text` is not JSON.
  const boost::json::value* Parse(std::string_view text);

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// Parses `text`; false (and the parser's message) when it is not one JSON value.
bool ParseJson(std::string_view text, boost::json::value& out, std::string* why = nullptr);

}  // namespace nq::tavik::providers

namespace nq::tavik::providers {

// What every client is built with.
struct ClientOptions {
  const net::HttpClient* http = nullptr;  // not owned; outlives the provider
  // The service's address when a configuration names none; empty: none.
  std::string default_base_url;
  // Used when a request carries no configuration.
  llm::ProviderConfig cfg;
};

// The configuration a request runs under: its own, else the default.
inline const llm::ProviderConfig* ConfigOf(const llm::ChatRequest& req, const ClientOptions& o) {
  return req.config != nullptr ? req.config : &o.cfg;
}

// A buffered POST to `url` (checked first): the whole answer, or the error
// texts every client shares ("<who>: build request: ", "<who>: ", and
// "<who> <status>: <body cut to 500 bytes>" for a status of 400 or more).
struct PlainAnswer {
  std::string body;
  int status = 0;
  int64_t latency_ms = 0;
};
Result<PlainAnswer> PostBuffered(const Context& ctx, const net::HttpClient& http, std::string_view who, std::string url,
                              net::HeaderList headers, std::string body);

// An error when `url` is not an absolute http(s) address with a host.
Error CheckURL(const std::string& url);

}  // namespace nq::tavik::providers
