/*
 * Sends one POST to a model service, sorts the answer as its bytes arrive, and helps callers read
 * the result. Post hooks a Reader into the HTTP client's body callback; the Reader settles once on
 * error, plain or stream handling, then either gathers the body or cuts it into lines. When the
 * client returns, Post turns the Reader's flags into an Exchange, whose errors and status need
 * checking before its body is used. PostBuffered takes a simpler path without a callback. Member,
 * Text and Int accept null, so lookups can be chained without a test at each step.
 */
#include "tavik/providers/common.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>

#include <optional>
#include <boost/json/serialize.hpp>

#include <cmath>

namespace nq::tavik::providers {

// The limit counts bytes of the body alone; the mark adds three more, so a cut at 500 returns 503
// bytes.
std::string Cut(std::string_view body, size_t n) {
  if (body.size() <= n) return std::string(body);
  return std::string(body.substr(0, n)) + "\xE2\x80\xA6";
}

// The early return also keeps a zero latency out of the division. For 125 tokens in 3000 ms the
// rate is 41.67; it is scaled to 416.7, rounded to 417 and returned as 41.7.
double TokensPerSecond(int64_t completion, int64_t latency_ms) {
  if (completion <= 0 || latency_ms < 10) return 0;
  double tps = static_cast<double>(completion) / (static_cast<double>(latency_ms) / 1000.0);
  return std::floor(tps * 10 + 0.5) / 10;
}

std::string BaseURL(const std::string& configured, const std::string& fallback) {
  if (configured.empty()) return fallback;
  std::string b = configured;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A bare "data:" still returns true, with an empty payload, so callers have to expect one. The
// payload points into the line and lasts no longer than it does; on false it is left untouched.
bool DataPayload(std::string_view line, std::string_view& payload) {
  if (line.substr(0, 5) != "data:") return false;
  std::string_view p = line.substr(5);
  size_t b = p.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) {
    payload = {};
    return true;
  }
  size_t e = p.find_last_not_of(" \t\r\n\f\v");
  payload = p.substr(b, e - b + 1);
  return true;
}

namespace {

enum class Mode { kUndecided, kError, kPlain, kStream };

// Collects one answer. A false return from its methods asks the client to stop, and either stopped
// or overflow then tells Post whether that was intended or an error.
struct Reader {
  const std::function<bool(std::string_view)>* on_line = nullptr;
  size_t plain_cap = 0;
  Mode mode = Mode::kUndecided;
  bool stopped = false;  // ended on purpose: no error
  bool seen = false;
  int status = 0;
  std::string body;
  std::string partial;  // an unfinished stream line
  Error overflow;

  bool Line(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!(*on_line)(l)) {
      stopped = true;
      return false;
    }
    return true;
  }

  // Lines may be split anywhere between chunks. Given "data: a\nda" and then "ta: b\n", the first
  // call hands over "data: a" and keeps "da"; the second joins it and hands over "data: b".
  bool Stream(std::string_view chunk) {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (partial.size() + chunk.size() > kMaxLine) {
          overflow = NewError(ErrorKind::kUnavailable, "token too long");
          return false;
        }
        partial.append(chunk);
        return true;
      }
      if (partial.empty()) {
        if (!Line(chunk.substr(0, nl))) return false;
      } else {
        if (partial.size() + nl > kMaxLine) {
          overflow = NewError(ErrorKind::kUnavailable, "token too long");
          return false;
        }
        partial.append(chunk.substr(0, nl));
        // The line is moved out and partial cleared before the handover, because a moved-from
        // string has no guaranteed content and the next line must start from empty.
        std::string l = std::move(partial);
        partial.clear();
        if (!Line(l)) return false;
      }
      chunk.remove_prefix(nl + 1);
    }
    return true;
  }

  bool Chunk(int st, std::string_view chunk) {
    seen = true;
    status = st;
    if (mode == Mode::kUndecided) {
      if (st >= 400) {
        mode = Mode::kError;
      } else {
        // Leading white space may fill whole chunks, so bytes gather here until one of them
        // decides the mode.
        body.append(chunk);
        size_t b = body.find_first_not_of(" \t\r\n");
        if (b == std::string::npos) return true;
        if (body[b] == '{' || body[b] == '[') {
          mode = Mode::kPlain;
          return true;
        }
        mode = Mode::kStream;
        // The gathered bytes already include this chunk, so all of them go through Stream once and
        // body is left empty.
        std::string pending = std::move(body);
        body.clear();
        return Stream(pending);
      }
    }
    switch (mode) {
      case Mode::kError:
        // Taking the smaller size keeps the unsigned subtraction from wrapping. With 8000 bytes
        // held, a chunk of 500 adds 192, and the reading then ends on purpose.
        body.append(chunk.substr(0, kMaxErrorBody - std::min(kMaxErrorBody, body.size())));
        if (body.size() >= kMaxErrorBody) {
          stopped = true;
          return false;
        }
        return true;
      case Mode::kPlain:
        if (body.size() + chunk.size() > plain_cap) {
          overflow = Errorf(ErrorKind::kUnavailable, "response body larger than {} bytes", plain_cap);
          return false;
        }
        body.append(chunk);
        return true;
      case Mode::kStream:
        return Stream(chunk);
      case Mode::kUndecided:
        break;
    }
    return true;
  }
};

}  // namespace

Exchange Post(const Context& ctx, const net::HttpClient& http, const std::string& url, net::HeaderList headers,
              std::string body, const std::function<bool(std::string_view line)>& on_line) {
  Reader rd;
  rd.on_line = &on_line;
  rd.plain_cap = http.options().max_response_bytes;
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.on_body = [&rd](int status, std::string_view chunk) { return rd.Chunk(status, chunk); };
  Exchange ex;
  ex.start = std::chrono::steady_clock::now();
  auto resp = http.Do(ctx, req);
  // A reading that was cut short may leave no response, so the status seen with the last chunk
  // stands in.
  ex.status = resp ? resp->status : rd.status;
  if (!resp && !rd.stopped) {
    if (rd.overflow) {
      ex.read_error = rd.overflow;
    } else if (!rd.seen) {
      ex.send_error = resp.error();
    } else {
      ex.read_error = resp.error();
    }
  }
  if (resp && !rd.seen) rd.mode = Mode::kPlain;  // an empty answer
  if (rd.mode == Mode::kUndecided) rd.mode = Mode::kPlain;
  // A stream may end without a final newline, so the leftover is handed over as a last line. After
  // a stop or an error it is dropped, since it may be only half a line.
  if (rd.mode == Mode::kStream && !rd.stopped && !ex.read_error && !ex.send_error && !rd.partial.empty()) {
    std::string last = std::move(rd.partial);
    rd.Line(last);
  }
  ex.event_stream = rd.mode == Mode::kStream;
  ex.body = std::move(rd.body);
  if (ex.status == 0 && resp) ex.status = resp->status;
  return ex;
}

// The result points into the tree that was passed in and is valid only while that tree is
// unchanged.
const boost::json::value* Member(const boost::json::value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  const auto& o = v->get_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

std::string Text(const boost::json::value* v) {
  if (v == nullptr || !v->is_string()) return "";
  return std::string(v->get_string());
}

// A double loses its fraction, so 12.9 becomes 12; a number written as a string counts as 0.
int64_t Int(const boost::json::value* v) {
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  return 0;
}

// Order matters: members are destroyed in reverse, so value and parser go before the resource and
// buffers declared above them.
struct JsonLine::State {
  alignas(16) unsigned char buf[16384];
  alignas(16) unsigned char temp[4096];
  std::optional<boost::json::monotonic_resource> mr;
  boost::json::parser parser{boost::json::storage_ptr(), boost::json::parse_options{}, temp, sizeof temp};
  boost::json::value value;
};

JsonLine::JsonLine() : st_(std::make_unique<State>()) {}
JsonLine::~JsonLine() = default;

const boost::json::value* JsonLine::Parse(std::string_view text) {
  st_->value = nullptr;  // frees nothing: its memory goes with the resource
  st_->mr.reset();
  st_->mr.emplace(st_->buf, sizeof st_->buf);
  st_->parser.reset(boost::json::storage_ptr(&*st_->mr));
  boost::system::error_code ec;
  st_->parser.write(text.data(), text.size(), ec);
  if (ec) return nullptr;
  st_->value = st_->parser.release();
  return &st_->value;
}

// The result is assigned before the error is tested, so a failed parse also replaces what out
// held. Nesting may go 128 levels deep.
bool ParseJson(std::string_view text, boost::json::value& out, std::string* why) {
  boost::system::error_code ec;
  boost::json::parse_options opts;
  opts.max_depth = 128;
  out = boost::json::parse(text, ec, {}, opts);
  if (ec) {
    if (why) *why = ec.message();
    return false;
  }
  return true;
}

}  // namespace nq::tavik::providers

namespace nq::tavik::providers {

Result<PlainAnswer> PostBuffered(const Context& ctx, const net::HttpClient& http, std::string_view who, std::string url,
                              net::HeaderList headers, std::string body) {
  // The address is checked while url still holds it; it is moved into the request below.
  if (Error e = CheckURL(url)) return Wrap(e, fmt::format("{}: build request: ", who));
  net::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  auto start = std::chrono::steady_clock::now();
  auto resp = http.Do(ctx, r);
  if (!resp) return Wrap(resp.error(), fmt::format("{}: ", who));
  if (resp->status >= 400) {
    return llm::StatusError(resp->status, fmt::format("{} {}: {}", who, resp->status, Cut(resp->body, 500)));
  }
  // The time is taken once the body has been read, as the answer's latency.
  return PlainAnswer{std::move(resp->body), resp->status, MillisSince(start)};
}

Error CheckURL(const std::string& url) {
  std::string_view u = url;
  size_t skip = u.rfind("https://", 0) == 0 ? 8 : u.rfind("http://", 0) == 0 ? 7 : 0;
  if (skip == 0) return Errorf(ErrorKind::kInvalidInput, "parse {}: unsupported protocol scheme", Quote(url));
  std::string_view host = u.substr(skip);
  // The host ends at the first slash, question mark or hash, so a scheme followed directly by
  // "?q=1" has an empty host and is refused.
  host = host.substr(0, host.find_first_of("/?#"));
  if (host.empty()) return Errorf(ErrorKind::kInvalidInput, "parse {}: no host in request URL", Quote(url));
  for (char c : u) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
    // refused as control characters. A space is refused too.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return Errorf(ErrorKind::kInvalidInput, "parse {}: invalid control character in URL", Quote(url));
    }
  }
  return Error();
}

}  // namespace nq::tavik::providers
