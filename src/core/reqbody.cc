#include "core/reqbody.h"

#include "core/json.h"

#include <cctype>

namespace nq::reqbody {

namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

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

}  // namespace

std::string UnknownFieldError::Message() const {
  return fmt::format(
      "unknown field {} \u2014 this endpoint does not accept it; it would previously have been ignored silently",
      Quote(field_));
}

const Error& ErrMissingBody() {
  static const Error e = NewError("request body is required");
  return e;
}

const Error& ErrTrailingContent() {
  static const Error e = NewError("unexpected trailing content after the JSON body");
  return e;
}

std::string Message(const Error& err) {
  if (const auto* u = err.As<UnknownFieldError>()) return u->Message();
  return "invalid request body";
}

bool IsJsonContentType(std::string_view ct) {
  std::string t(TrimSpace(ct));
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t.empty()) return true;
  std::string_view media = TrimSpace(std::string_view(t).substr(0, t.find(';')));
  return media == "application/json" ||
         (media.size() >= 5 && media.substr(media.size() - 5) == "+json");
}

Result<Json> ParseSingleValue(std::string_view body) {
  std::size_t end = FirstValueEnd(body);
  Json j;
  try {
    j = ParseJsonLimited<Json>(body.substr(0, end));
  } catch (const std::exception& e) {
    return NewError(e.what());
  }
  for (std::size_t i = end; i < body.size(); ++i) {
    if (!IsJsonSpace(body[i])) return ErrTrailingContent();
  }
  return j;
}

namespace detail {

Error TypeMismatch(const Json& j, std::string_view key, std::string_view want) {
  if (key.empty()) return Errorf("json: cannot unmarshal {} into a value of type {}", j.type_name(), want);
  return Errorf("json: cannot unmarshal {} into field {} of type {}", j.type_name(), key, want);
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

}  // namespace nq::reqbody
