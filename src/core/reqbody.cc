#include "core/reqbody.h"

#include "core/json.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/url.h"

#include <cctype>

namespace nq::reqbody {

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the first JSON value of `s` (after leading space) ends, found by
// following strings and brackets; s.size() when it runs to the end or is broken
// (the strict parse then reports the fault).
std::size_t FirstValueEnd(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsJsonSpace(s[i])) ++i;
  if (i == s.size()) return i;
  char c = s[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char ch = s[i];
      if (ch == '"') {
        for (++i; i < s.size() && s[i] != '"'; ++i) {
          if (s[i] == '\\') ++i;
        }
        continue;
      }
      if (ch == '{' || ch == '[') ++depth;
      if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  if (c == '"') {
    for (++i; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\') ++i;
    }
    return std::min(i + 1, s.size());
  }
  // A number or literal runs to the next space or structural character.
  while (i < s.size() && !IsJsonSpace(s[i]) && s[i] != '{' && s[i] != '[' && s[i] != '"' && s[i] != ',' &&
         s[i] != '}' && s[i] != ']') {
    ++i;
  }
  return i;
}

// Whether a member name or text anywhere in `j` holds U+0000, which no
// database text column takes (PostgreSQL refuses it in text and JSON alike).
bool HoldsNul(const Json& j) {
  if (j.is_string()) return j.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (j.is_array()) return std::any_of(j.begin(), j.end(), [](const Json& e) { return HoldsNul(e); });
  if (!j.is_object()) return false;
  for (const auto& [k, v] : j.items()) {
    if (k.find('\0') != std::string::npos || HoldsNul(v)) return true;
  }
  return false;
}

}  // namespace

std::string UnknownFieldError::Message() const {
  return fmt::format(
      "unknown field {} \u2014 this endpoint does not accept it; it would previously have been ignored silently",
      Quote(field_));
}

const Error& ErrMissingBody() {
  static const Error e = NewError(ErrorKind::kInvalidInput, "request body is required");
  return e;
}

const Error& ErrTrailingContent() {
  static const Error e = NewError(ErrorKind::kInvalidInput, "unexpected trailing content after the JSON body");
  return e;
}

std::string Message(const Error& err) {
  if (const auto* u = err.As<UnknownFieldError>()) return u->Message();
  if (const auto* f = err.As<FieldError>()) return f->Message();
  return "invalid request body";
}

bool IsJsonContentType(std::string_view ct) {
  std::string t(strings::Trim(ct));
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t.empty()) return true;
  std::string_view media = strings::Trim(std::string_view(t).substr(0, t.find(';')));
  return media == "application/json" ||
         (media.size() >= 5 && media.substr(media.size() - 5) == "+json");
}

Result<Json> ParseSingleValue(std::string_view body) {
  std::size_t end = FirstValueEnd(body);
  Json j;
  try {
    j = ParseJsonLimited<Json>(body.substr(0, end));
  } catch (const std::exception& e) {
    return NewError(ErrorKind::kInvalidInput, e.what());
  }
  for (std::size_t i = end; i < body.size(); ++i) {
    if (!IsJsonSpace(body[i])) return ErrTrailingContent();
  }
  // A NUL can only come in as the escape \u0000, so only a body with that
  // text is walked.
  if (body.find("u0000") != std::string_view::npos && HoldsNul(j)) {
    return NewError(ErrorKind::kInvalidInput, "json: text holds the NUL character");
  }
  return j;
}

namespace detail {

Error TypeMismatch(const Json& j, std::string_view key, std::string_view want) {
  if (key.empty()) {
    return Errorf(ErrorKind::kInvalidInput, "json: cannot unmarshal {} into a value of type {}", j.type_name(), want);
  }
  return Errorf(ErrorKind::kInvalidInput, "json: cannot unmarshal {} into field {} of type {}", j.type_name(), key,
                want);
}

Error BadFormat(std::string_view key, std::string_view want, std::string_view value) {
  return Errorf(ErrorKind::kInvalidInput, "field {}: {} is not a valid {}", key, Quote(value), want);
}

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// local@domain: one "@", a non-empty local part, a domain with a dot between
// non-empty labels, no white space or control characters.
bool IsEmail(std::string_view s) {
  std::size_t at = s.find('@');
  if (at == std::string_view::npos || at == 0 || s.find('@', at + 1) != std::string_view::npos) return false;
  for (char c : s) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  std::string_view domain = s.substr(at + 1);
  std::size_t dot = domain.find('.');
  return dot != std::string_view::npos && dot > 0 && domain.back() != '.' && domain.find("..") == std::string_view::npos;
}

// An absolute http or https URL with a host.
bool IsUrl(std::string_view s) {
  auto u = url::Parse(s);
  if (!u.ok()) return false;
  return (u->scheme == "http" || u->scheme == "https") && !u->Hostname().empty();
}

bool HasFormat(std::string_view s, rules::Kind kind) {
  switch (kind) {
    case rules::Kind::kUuid: return Uuid::Parse(s).ok();
    case rules::Kind::kRFC3339: return Time::ParseRFC3339(s).ok();
    case rules::Kind::kEmail: return IsEmail(s);
    case rules::Kind::kUrl: return IsUrl(s);
  }
  return false;
}

bool KeyMatches(std::string_view declared, std::string_view sent, bool exact) {
  if (exact) return declared == sent;
  if (declared.size() != sent.size()) return false;
  for (std::size_t i = 0; i < declared.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(declared[i])) != std::tolower(static_cast<unsigned char>(sent[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace detail

namespace {

std::string LowerMedia(std::string_view ct) {
  return strings::Lower(strings::Trim(ct.substr(0, ct.find(';'))));
}

Error Malformed(std::string_view what) { return Errorf(ErrorKind::kInvalidInput, "malformed {} body", what); }

// a=1&b=two+words&c=%2F: pairs in order; "+" is a space.
Result<std::vector<std::pair<std::string, std::string>>> ParseUrlEncoded(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view in, std::string* to) {
    std::string plus(in);
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return url::Unescape(plus, to);
  };
  body = strings::Trim(body);
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view part = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    std::string k, v;
    if (!decode(part.substr(0, eq), &k)) return Malformed("form");
    if (eq != std::string_view::npos && !decode(part.substr(eq + 1), &v)) return Malformed("form");
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

// The value of `key="..."` among a part's header lines ("" when absent);
// `key` must start a parameter, so name= does not match filename=.
std::string_view HeaderParam(std::string_view headers, std::string_view key) {
  for (std::size_t at = headers.find(key); at != std::string_view::npos; at = headers.find(key, at + 1)) {
    if (at > 0 && headers[at - 1] != ' ' && headers[at - 1] != ';') continue;
    std::size_t open = at + key.size();
    if (headers.substr(open, 2) != "=\"") continue;
    std::size_t close = headers.find('"', open + 2);
    if (close == std::string_view::npos) return {};
    return headers.substr(open + 2, close - open - 2);
  }
  return {};
}

// A header line's value by case-insensitive name ("" when absent).
std::string_view HeaderLine(std::string_view headers, std::string_view name) {
  while (!headers.empty()) {
    std::size_t eol = headers.find("\r\n");
    std::string_view line = headers.substr(0, eol);
    headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && strings::EqualFold(strings::Trim(line.substr(0, colon)), name)) {
      return strings::Trim(line.substr(colon + 1));
    }
  }
  return {};
}

}  // namespace

namespace {

// A body in memory, searched in place.
struct MemorySource {
  std::string_view body;
  Result<std::size_t> Find(std::string_view pattern, std::size_t from) const { return body.find(pattern, from); }
  Result<std::string> Read(std::size_t offset, std::size_t n) const {
    return std::string(body.substr(std::min(offset, body.size()), n));
  }
};

// A spooled body, read a window at a time; a pattern split across two reads
// is found because each window overlaps the last by the pattern's length.
class SpoolSource {
 public:
  SpoolSource(const Spool& body, std::size_t chunk) : body_(body), chunk_(std::max<std::size_t>(chunk, 1)) {}
  Result<std::size_t> Find(std::string_view pattern, std::size_t from) {
    window_.resize(std::max(chunk_, pattern.size()));
    for (std::size_t at = from;;) {
      auto got = body_.ReadAt(at, window_.data(), window_.size());
      if (!got.ok()) return got.error();
      if (*got < pattern.size()) return std::string_view::npos;
      std::size_t i = std::string_view(window_.data(), *got).find(pattern);
      if (i != std::string_view::npos) return at + i;
      at += *got - pattern.size() + 1;
    }
  }
  Result<std::string> Read(std::size_t offset, std::size_t n) const {
    std::string out(n, '\0');
    auto got = body_.ReadAt(offset, out.data(), n);
    if (!got.ok()) return got.error();
    out.resize(*got);
    return out;
  }

 private:
  const Spool& body_;
  std::size_t chunk_;
  std::string window_;
};

// The parts of a multipart/form-data body by their places in it. A part runs
// from the blank line after its headers to the next delimiter.
template <class Source>
Result<std::vector<FormPartAt>> ScanParts(std::string_view ct, Source& body) {
  if (LowerMedia(ct) != "multipart/form-data") return Errorf(ErrorKind::kInvalidInput, "unsupported body type {}", Quote(ct));
  std::size_t at = ct.find("boundary=");
  if (at == std::string_view::npos) return Malformed("multipart");
  std::string_view b = ct.substr(at + 9);
  b = b.substr(0, b.find(';'));
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  if (b.empty()) return Malformed("multipart");
  const std::string delim = "--" + std::string(b);
  const std::string next_delim = "\r\n" + delim;
  std::vector<FormPartAt> out;
  auto first = body.Find(delim, 0);
  if (!first.ok()) return first.error();
  if (*first == std::string_view::npos) return Malformed("multipart");
  for (std::size_t pos = *first;;) {
    pos += delim.size();
    auto after = body.Read(pos, 2);
    if (!after.ok()) return after.error();
    if (*after == "--") return out;  // closing delimiter
    if (*after != "\r\n") return Malformed("multipart");
    pos += 2;
    auto head_end = body.Find("\r\n\r\n", pos);
    if (!head_end.ok()) return head_end.error();
    auto next = body.Find(next_delim, pos);
    if (!next.ok()) return next.error();
    if (*head_end == std::string_view::npos || *next == std::string_view::npos || *head_end > *next) {
      return Malformed("multipart");
    }
    auto headers = body.Read(pos, *head_end - pos);
    if (!headers.ok()) return headers.error();
    std::string_view disposition = HeaderLine(*headers, "Content-Disposition");
    if (disposition.find("name=\"") != std::string_view::npos) {
      FormPartAt p;
      p.name = std::string(HeaderParam(disposition, "name"));
      p.is_file = disposition.find("filename=") != std::string_view::npos;
      p.filename = std::string(HeaderParam(disposition, "filename"));
      p.content_type = std::string(HeaderLine(*headers, "Content-Type"));
      // Headers that end right on the delimiter leave an empty value.
      p.offset = std::min(*head_end + 4, *next);
      p.size = *next - p.offset;
      out.push_back(std::move(p));
    }
    pos = *next + 2;
  }
}

}  // namespace

Result<std::vector<FormPart>> ParseMultipartParts(std::string_view ct, std::string_view body) {
  MemorySource src{body};
  auto found = ScanParts(ct, src);
  if (!found.ok()) return found.error();
  std::vector<FormPart> out;
  out.reserve(found->size());
  for (FormPartAt& p : *found) {
    out.push_back(FormPart{std::move(p.name), std::move(p.content_type), p.is_file,
                           std::string(body.substr(p.offset, p.size))});
  }
  return out;
}

Result<std::vector<FormPartAt>> ScanMultipartParts(std::string_view ct, const Spool& body, std::size_t chunk) {
  SpoolSource src(body, chunk);
  return ScanParts(ct, src);
}

namespace {

// The parts of a multipart/form-data body as (name, value); files are fields too.
Result<std::vector<std::pair<std::string, std::string>>> ParseMultipart(std::string_view ct, std::string_view body) {
  auto parts = ParseMultipartParts(ct, body);
  if (!parts.ok()) return parts.error();
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& p : *parts) out.emplace_back(std::move(p.name), std::move(p.value));
  return out;
}

}  // namespace

bool IsFormContentType(std::string_view ct) {
  const std::string media = LowerMedia(ct);
  return media == "application/x-www-form-urlencoded" || media == "multipart/form-data";
}

Result<std::vector<std::pair<std::string, std::string>>> ParseForm(std::string_view ct, std::string_view body) {
  const std::string media = LowerMedia(ct);
  if (media == "application/x-www-form-urlencoded") return ParseUrlEncoded(body);
  if (media == "multipart/form-data") return ParseMultipart(ct, body);
  return Errorf(ErrorKind::kInvalidInput, "unsupported body type {}", Quote(ct));
}

}  // namespace nq::reqbody
