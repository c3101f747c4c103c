/*
 * Gives handlers and filters their shared view of one request and its answer. The state lives in
 * the Exchange behind x_: Prepare splits the target, Next walks the route plan, and the query and
 * cookies are parsed on first use and then kept. The Send methods only record a body and its kind,
 * so a filter can still change status, headers and body after Next returns.
 */
#include "http/app.h"
#include "http/app_impl.h"
#include "http/event_stream.h"
#include "http/exchange.h"
#include "http/url.h"

#include "core/json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include <unistd.h>

namespace nq::http {

namespace {
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kAppJson = "application/json";
// Header values never carry line breaks: a value built from input cannot add
// header lines of its own.
// One pass over the value: find_first_of with a set of characters calls
// memchr once per character, which showed in every request's headers.
bool Breaks(char ch) { return ch == '\r' || ch == '\n' || ch == '\0'; }
// Returns v itself when nothing has to go, otherwise a view into scratch, so scratch must live as
// long as the result is used. "a\r\nb" becomes "ab".
std::string_view SafeValue(std::string_view v, std::string& scratch) {
  if (std::none_of(v.begin(), v.end(), Breaks)) return v;
  scratch.clear();
  for (char ch : v) {
    if (!Breaks(ch)) scratch.push_back(ch);
  }
  return scratch;
}
}  // namespace

// Target "/a?b=1" gives path "/a" and query "b=1". Routing uses match_path, while Path() keeps
// reporting the path as split from the target.
void Ctx::Exchange::Prepare() {
  method = req.method_string();
  target = req.target();
  std::size_t q = target.find('?');
  path = target.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  match_path = MatchPath(path);
}

// Each call advances the plan to the next matching entry and runs its handler. A filter calls it
// to go deeper into the chain and gets control back with the inner result.
Error Ctx::Next() {
  const RouteTable& rt = *x_->routes;
  int i = rt.Advance(x_->plan, x_->method, x_->match_path);
  if (i < 0) {
    std::vector<std::string_view> methods = rt.MethodsAt(x_->match_path);
    // Nothing further matched. One method registered at this path that does not fit the request is
    // enough for a 405, with Allow built from all of them; if there is none, the answer is 404.
    for (std::string_view m : methods) {
      if (MethodMatches(m, x_->method)) continue;
      Set("Allow", AllowHeader(methods));
      return NewHttpError(405, "Method Not Allowed");
    }
    return NewHttpError(404, fmt::format("Cannot {} {}", x_->method, x_->path));
  }
  rt.EnterRoute(static_cast<std::size_t>(i), x_->match_path, x_->params);
  x_->route = &rt.at(static_cast<std::size_t>(i)).route;
  return rt.at(static_cast<std::size_t>(i)).handler(*this);
}

App& Ctx::app() const { return *x_->app; }

std::string_view Ctx::Method() const { return x_->method; }
std::string_view Ctx::Path() const { return x_->path; }
std::string_view Ctx::OriginalURL() const { return x_->target; }
std::string_view Ctx::Protocol() const { return x_->tls ? "https" : "http"; }
std::string_view Ctx::Hostname() const { return x_->req[bhttp::field::host]; }
const std::string& Ctx::IP() const { return x_->ip; }
std::string_view Ctx::Get(std::string_view header) const { return x_->req[header]; }
std::string_view Ctx::Body() const { return x_->req.body(); }

// The callback is moved out and cleared before it runs, so the body is received at most once and
// later calls return at once without an error.
Error Ctx::ReceiveBody() {
  if (!x_->receive_body) return Error();
  auto receive = std::move(x_->receive_body);
  x_->receive_body = nullptr;
  return receive();
}

// Unless a spool already exists, this moves the body out of the request, and Body() is empty from
// then on.
const Spool& Ctx::SpooledBody() {
  if (!x_->spool) {
    x_->spool.emplace(Spool::Holding(std::move(x_->req.body())));
    x_->req.body().clear();
  }
  return *x_->spool;
}

const std::vector<std::pair<std::string, std::string>>& Ctx::Queries() const {
  if (!x_->queries) x_->queries = ParseQuery(x_->query);
  return *x_->queries;
}

// The first pair with the key wins. A key that is present with an empty value returns the empty
// string, not def.
std::string Ctx::Query(std::string_view key, std::string_view def) const {
  for (const auto& [k, v] : Queries()) {
    if (k == key) return v;
  }
  return std::string(def);
}

std::string_view Ctx::Param(std::string_view name) const {
  for (const auto& [k, v] : x_->params) {
    if (k == name) return v;
  }
  return {};
}

std::string_view Ctx::Cookies(std::string_view name) const {
  if (!x_->cookies) {
    x_->cookies.emplace();
    auto [first, last] = x_->req.equal_range(bhttp::field::cookie);
    for (auto it = first; it != last; ++it) {
      std::string_view s = it->value();
      while (!s.empty()) {
        std::size_t semi = s.find(';');
        std::string_view part = s.substr(0, semi);
        s = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        // Only the first '=' splits, so "t=ab==" keeps the value "ab==".
        std::size_t eq = part.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        std::string_view v = part.substr(eq + 1);
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        x_->cookies->emplace_back(part.substr(0, eq), v);
      }
    }
  }
  for (const auto& [k, v] : *x_->cookies) {
    if (k == name) return v;
  }
  return {};
}

// Next sets this to the route entered last, so a filter that reads it after Next sees the inner
// route, not its own.
const std::string& Ctx::Route() const { return *x_->route; }

const nq::Context& Ctx::RequestContext() const { return x_->ctx; }
void Ctx::SetRequestContext(nq::Context c) { x_->ctx = std::move(c); }

Ctx& Ctx::Status(int code) {
  x_->status = code;
  return *this;
}
int Ctx::StatusCode() const { return x_->status; }

void Ctx::Set(std::string_view name, std::string_view value) {
  std::string scratch;
  x_->res_headers.set(name, SafeValue(value, scratch));
}
// Keeps existing lines of the same name, where Set replaces them.
void Ctx::AddHeader(std::string_view name, std::string_view value) {
  std::string scratch;
  x_->res_headers.insert(name, SafeValue(value, scratch));
}
void Ctx::DelRespHeader(std::string_view name) { x_->res_headers.erase(name); }
std::string_view Ctx::GetRespHeader(std::string_view name) const { return x_->res_headers[name]; }

// Adds to a comma-separated list unless the item is already there in any letter case: appending
// "Origin" to "Accept-Encoding, origin" changes nothing.
void Ctx::Append(std::string_view name, std::string_view value) {
  std::string_view cur = x_->res_headers[name];
  if (cur.empty()) return Set(name, value);
  // Already listed?
  std::string_view rest = cur;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.size() == value.size() &&
        std::equal(item.begin(), item.end(), value.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return;
    }
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  // cur is a view of the stored header that Set is about to replace, so its text is copied first.
  std::string joined(cur);
  joined += ", ";
  joined += value;
  Set(name, joined);
}

// Each cookie needs a Set-Cookie line of its own, so lines are inserted, not joined or replaced.
void Ctx::SetCookie(const Cookie& c) { x_->res_headers.insert(bhttp::field::set_cookie, FormatSetCookie(c)); }

Error Ctx::Send(std::string body) {
  x_->body_kind = BodyKind::kString;
  x_->body = std::move(body);
  return Error();
}

Error Ctx::SendString(std::string body) {
  if (x_->res_headers[bhttp::field::content_type].empty()) {
    x_->res_headers.set(bhttp::field::content_type, kTextPlain);
  }
  return Send(std::move(body));
}

// Only the view is kept, so the text must outlive the sending of the answer, as a string literal
// does.
Error Ctx::SendStatic(std::string_view body) {
  x_->body_kind = BodyKind::kStatic;
  x_->body.clear();
  x_->static_body = body;
  return Error();
}

Error Ctx::SendFile(const std::string& path) {
  std::error_code fec;
  if (!std::filesystem::is_regular_file(path, fec)) return NewHttpError(404, "Not Found");
  boost::beast::error_code ec;
  bhttp::file_body::value_type f;
  // The file can vanish after the check above, so opening it may still fail. The answer is changed
  // only once it is open, which leaves an earlier body intact on a 404.
  f.open(path.c_str(), boost::beast::file_mode::scan, ec);
  if (ec) return NewHttpError(404, "Not Found");
  x_->file = std::move(f);
  x_->body_kind = BodyKind::kFile;
  x_->body.clear();
  if (x_->res_headers[bhttp::field::content_type].empty()) {
    x_->res_headers.set(bhttp::field::content_type, MimeTypeFor(path));
  }
  return Error();
}

Error Ctx::SendSpool(Spool body) {
  if (!body.in_file()) return Send(body.TakeMemory());
  const int fd = body.TakeFile();
  boost::beast::error_code ec;
  boost::beast::file f;
  // From here f owns the descriptor and closes it on the error returns. The rewind makes the
  // answer start at the first byte, wherever earlier use left the position.
  f.native_handle(fd);
  if (::lseek(fd, 0, SEEK_SET) != 0) return NewHttpError(500, "answer not readable");
  x_->file.reset(std::move(f), ec);
  if (ec) return NewHttpError(500, "answer not readable");
  x_->body_kind = BodyKind::kFile;
  x_->body.clear();
  return Error();
}

Error Ctx::SendJSONText(std::string json_text) {
  x_->res_headers.set(bhttp::field::content_type, kAppJson);
  return Send(std::move(json_text));
}

Error Ctx::JSON(const nlohmann::json& v) {
  return SendJSONText(nq::DumpJson(v));
}

Error Ctx::JSON(int status, const nlohmann::json& v) {
  x_->status = status;
  return JSON(v);
}

Error Ctx::JSONError(int status, std::string_view message) {
  nlohmann::json j = nlohmann::json::object();
  j["error"] = message;
  return JSON(status, j);
}

// The body is the standard text, such as "Not Found" for 404, or the bare number when the code has
// none.
Error Ctx::SendStatus(int code) {
  x_->status = code;
  std::string_view text = StatusText(code);
  return SendString(std::string(text.empty() ? std::to_string(code) : text));
}

Error Ctx::Redirect(std::string_view location, int status) {
  x_->status = status;
  std::string scratch;
  x_->res_headers.set(bhttp::field::location, SafeValue(location, scratch));
  return Error();
}

void Ctx::HoldAnswerUntil(std::chrono::steady_clock::time_point t) { x_->hold_until = t; }

std::string_view Ctx::ResponseBody() const {
  switch (x_->body_kind) {
    case BodyKind::kString:
      return x_->body;
    case BodyKind::kStatic:
      return x_->static_body;
    case BodyKind::kFile:
      // File contents are not in memory, so they read as empty here; HasFileBody tells this apart
      // from a body that really is empty.
      return {};
  }
  return {};
}

std::size_t Ctx::ResponseSize() const {
  if (x_->body_kind == BodyKind::kFile) return x_->file.is_open() ? x_->file.size() : 0;
  return ResponseBody().size();
}

bool Ctx::HasFileBody() const { return x_->body_kind == BodyKind::kFile; }

// Repeated calls return the same stream, but each one sets the status back to 200.
std::shared_ptr<EventStream> Ctx::StartEventStream() {
  if (!x_->stream) x_->stream = std::make_shared<EventStreamImpl>();
  x_->status = 200;
  x_->res_headers.set(bhttp::field::content_type, "text/event-stream");
  return x_->stream;
}

bool Ctx::IsEventStream() const { return x_->stream != nullptr; }

}  // namespace nq::http
