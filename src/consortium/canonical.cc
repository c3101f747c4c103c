/*
 * Writes JSON with a fixed spelling and splits JSON objects into members without re-encoding their
 * values. AppendValue starts from a parsed value, sorts keys and respells numbers; CompactRaw
 * starts from text and keeps key order, number spelling and existing escapes, so 1.0 comes out as
 * 1 from the former and as 1.0 from the latter. ObjectWriter emits members in the order of its
 * calls. ObjectMembers relies on the Skip functions, which only look for where a token ends, while
 * the Compactor checks the full grammar as it copies.
 */
#include "consortium/canonical.h"

#include "core/json.h"
#include "core/jsonwrite.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <vector>

namespace nq::consortium::canonical {
namespace {


// The escape of an HTML-significant byte or of a line separator starting at
// s[i] (nothing for other bytes).
std::string_view HtmlEscape(std::string_view s, size_t i) {
  // These three are ASCII and cannot be part of a longer UTF-8 sequence, so looking at the single
  // byte is enough.
  switch (s[i]) {
    case '<': return "\\u003c";
    case '>': return "\\u003e";
    case '&': return "\\u0026";
    default: break;
  }
  // U+2028 is E2 80 A8 in UTF-8 and U+2029 is E2 80 A9; the length test keeps a sequence cut off
  // at the end from being read past it.
  if (static_cast<unsigned char>(s[i]) == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    if (static_cast<unsigned char>(s[i + 2]) == 0xA8) return "\\u2028";
    if (static_cast<unsigned char>(s[i + 2]) == 0xA9) return "\\u2029";
  }
  return {};
}

// One recursive writer for both the sorted and the insertion-ordered JSON type. On an error `out`
// keeps what was already written, so the caller has to discard it.
template <class J>
Error AppendAny(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; return Error();
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return Error();
    case nlohmann::json::value_t::number_integer:
      // Integers take the same route as floats, so 1 and 1.0 are both written as 1. Beyond 2^53 a
      // double cannot hold every integer: 9007199254740993 is written as 9007199254740992.
      AppendNumber(out, static_cast<double>(v.template get<int64_t>()));
      return Error();
    case nlohmann::json::value_t::number_unsigned:
      AppendNumber(out, static_cast<double>(v.template get<uint64_t>()));
      return Error();
    case nlohmann::json::value_t::number_float: {
      const double d = v.template get<double>();
      // JSON has no spelling for infinity or NaN, and AppendNumber depends on their being turned
      // away here.
      if (!std::isfinite(d)) return NewError(ErrorKind::kInvalidInput, "json: unsupported value: not a finite number");
      AppendNumber(out, d);
      return Error();
    }
    case nlohmann::json::value_t::string: AppendString(out, v.template get_ref<const std::string&>()); return Error();
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (Error err = AppendAny(out, e)) return err;
      }
      out += ']';
      return Error();
    }
    case nlohmann::json::value_t::object: {
      // Only views of the keys and pointers to the values are collected, so sorting copies no
      // subtree.
      std::vector<std::pair<std::string_view, const J*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
      // A std::map-backed object is in byte order already (char_traits<char>
      // compares as unsigned char); an insertion-ordered one is sorted here.
      if constexpr (!std::is_same_v<J, nlohmann::json>) {
        // The order is by bytes, with capitals before small letters: "b", "a", "Z" becomes "Z",
        // "a", "b".
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      }
      out += '{';
      bool first = true;
      for (const auto& [k, e] : members) {
        if (!first) out += ',';
        first = false;
        AppendString(out, k);
        out += ':';
        if (Error err = AppendAny(out, *e)) return err;
      }
      out += '}';
      return Error();
    }
    // Binary and discarded values end up here, as neither has a JSON text.
    default: return NewError(ErrorKind::kInvalidInput, "json: unsupported value");
  }
}

// JSON allows just these four; std::isspace would also let form feed and vertical tab through.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// The end of the string token that starts at s[i] (a quote), or npos.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the JSON value that starts at s[i], or npos.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Both kinds of bracket share one depth, and strings are skipped whole so that brackets inside
    // them do not count: in {"a":"}"} the value ends at the last byte.
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  // A scalar runs up to white space, a comma or a closing bracket. If there is nothing before
  // that, the result equals the start, which ObjectMembers takes as a missing value.
  return i;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) { jsonwrite::AppendSignedString(out, s); }

// Writes the shortest digits that read back as v, plain for middling sizes and with an exponent
// otherwise. v must be finite, because the text of an infinity has no exponent to split at.
void AppendNumber(std::string& out, double v) {
  if (v == 0) {
    // -0.0 compares equal to 0, so the sign has to be asked for separately.
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  if (v < 0) {
    out += '-';
    v = -v;
  }
  // The shortest digits that read back as v, and the decimal exponent.
  char buf[64];
  // 1234.5 gives "1.2345e+03", from which the digits 12345 (k = 5) and the exponent 3 (n = 4) are
  // taken.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  const int k = static_cast<int>(digits.size());
  int exp = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars accepts a minus sign but no plus sign.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  const int n = exp + 1;  // v = 0.digits × 10^n
  // Whole numbers below 10^21: 1e20 has k = 1 and n = 21 and is written as 1 with 20 zeros, while
  // 1e21 has n = 22 and goes to the exponent form.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls within the digits: 12345 with n = 4 gives 1234.5.
    out.append(digits, 0, static_cast<size_t>(n));
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    // Small fractions down to 0.000001, which has n = -5 and so five zeros after the point; 1e-7
    // has n = -6 and goes to the exponent form.
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    // One digit stands before the point, so the exponent is n - 1. It always has a sign and no
    // leading zeros: "1e-07" from to_chars becomes 1e-7.
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
}

Error AppendValue(std::string& out, const nlohmann::json& v) { return AppendAny(out, v); }
Error AppendValue(std::string& out, const nlohmann::ordered_json& v) { return AppendAny(out, v); }

namespace {

// Checks and compacts one JSON value at raw[i]: white space dropped, the
// HTML characters and line separators escaped inside strings, everything
// else copied. The text must be JSON as RFC 8259 has it (UTF-8, no
// comments); nesting is bounded.
class Compactor {
 public:
  explicit Compactor(std::string_view raw, std::string& out) : s_(raw), out_(out) {}

  Error Run() {
    Skip();
    if (Error e = Value(0)) return e;
    Skip();
    // Anything but white space after the first value is an error, so "1 2" is refused.
    if (i_ != s_.size()) return Bad();
    return Error();
  }

 private:
  static Error Bad() { return NewError(ErrorKind::kInvalidInput, "payload is not valid JSON"); }
  void Skip() { i_ = SkipSpace(s_, i_); }
  bool Literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off word simply does not match. Letters that
    // follow, as in "truex", are refused by the caller, which expects a separator or the end.
    if (s_.substr(i_, word.size()) != word) return false;
    out_ += word;
    i_ += word.size();
    return true;
  }
  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  Error Value(size_t depth) {
    if (i_ >= s_.size()) return Bad();
    switch (s_[i_]) {
      case '{': return Container(depth, '}');
      case '[': return Container(depth, ']');
      case '"': return String();
      case 't': return Literal("true") ? Error() : Bad();
      case 'f': return Literal("false") ? Error() : Bad();
      case 'n': return Literal("null") ? Error() : Bad();
      // Any other byte goes to Number, which refuses it for want of a digit.
      default: return Number();
    }
  }

  Error Container(size_t depth, char close) {
    // The outermost container comes with depth 0, so kMaxJsonDepth levels pass and one more fails.
    // The check precedes the recursion and thereby bounds the stack.
    if (depth + 1 > kMaxJsonDepth) return NewError(ErrorKind::kInvalidInput, "payload nests too deeply");
    out_ += s_[i_++];
    Skip();
    // The empty container is dealt with before the loop, so that the loop can demand an element
    // after every comma: in "[1,]" Value meets the bracket and fails.
    if (i_ < s_.size() && s_[i_] == close) {
      out_ += s_[i_++];
      return Error();
    }
    for (;;) {
      if (close == '}') {
        if (i_ >= s_.size() || s_[i_] != '"') return Bad();
        if (Error e = String()) return e;
        Skip();
        if (i_ >= s_.size() || s_[i_] != ':') return Bad();
        out_ += s_[i_++];
        Skip();
      }
      if (Error e = Value(depth + 1)) return e;
      Skip();
      if (i_ >= s_.size()) return Bad();
      if (s_[i_] == close) {
        out_ += s_[i_++];
        return Error();
      }
      if (s_[i_] != ',') return Bad();
      out_ += s_[i_++];
      Skip();
    }
  }

  Error String() {
    out_ += s_[i_++];  // the opening quote
    size_t run = i_;   // start of bytes copied as they are
    // Copies the pending bytes from run up to i_. After each replacement run must be set behind
    // the replaced bytes, or they would be copied as well.
    auto flush = [&] { out_.append(s_.data() + run, i_ - run); };
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        flush();
        out_ += '"';
        ++i_;
        return Error();
      }
      // JSON permits control characters in strings only as escapes.
      if (c < 0x20) return Bad();
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return Bad();
        const char e = s_[i_ + 1];
        if (e == 'u') {
          if (i_ + 6 > s_.size()) return Bad();
          for (size_t k = i_ + 2; k < i_ + 6; ++k) {
            if (!std::isxdigit(static_cast<unsigned char>(s_[k]))) return Bad();
          }
          i_ += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          i_ += 2;
        } else {
          return Bad();
        }
        continue;
      }
      if (c == '<' || c == '>' || c == '&') {
        flush();
        out_ += HtmlEscape(s_, i_);
        run = ++i_;
        continue;
      }
      if (c < 0x80) {
        ++i_;
        continue;
      }
      // A length of 0 marks a byte sequence that is not valid UTF-8.
      const size_t n = jsonwrite::Utf8SequenceLength(s_, i_);
      if (n == 0) return Bad();
      if (std::string_view esc = HtmlEscape(s_, i_); !esc.empty()) {
        flush();
        out_ += esc;
        i_ += n;
        run = i_;
        continue;
      }
      i_ += n;
    }
    return Bad();
  }

  Error Number() {
    const size_t from = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size() || !Digit(s_[i_])) return Bad();
    // No digit may follow a leading zero: for "01" the number ends after 0, and the leftover 1 is
    // refused by the caller.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && Digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size() || !Digit(s_[i_])) return Bad();
      while (i_ < s_.size() && Digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !Digit(s_[i_])) return Bad();
      while (i_ < s_.size() && Digit(s_[i_])) ++i_;
    }
    // The number is copied digit for digit and never converted, so 1.50e+3 and integers of any
    // length stay exact.
    out_.append(s_.data() + from, i_ - from);
    return Error();
  }

  std::string_view s_;
  // A reference to the caller's string, which must outlive the Compactor and holds partial output
  // after an error.
  std::string& out_;
  size_t i_ = 0;
};

}  // namespace

Result<std::string> CompactRaw(std::string_view raw) {
  std::string out;
  // Compacting mostly shrinks the text, but an escape turns one byte into six; the 16 spare bytes
  // cover a few of these before the string has to grow.
  out.reserve(raw.size() + 16);
  if (Error e = Compactor(raw, out).Run()) return e;
  return out;
}

// Gives the members in the order of the text, with duplicate keys kept as separate entries. Names
// are decoded, values stay as their exact source text.
Result<std::vector<Member>> ObjectMembers(std::string_view text) {
  const Error malformed = NewError(ErrorKind::kInvalidInput, "not a JSON object");
  std::vector<Member> out;
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return malformed;
  i = SkipSpace(text, i + 1);
  if (i < text.size() && text[i] == '}') {
    if (SkipSpace(text, i + 1) != text.size()) return malformed;
    return out;
  }
  while (i < text.size()) {
    if (text[i] != '"') return malformed;
    const size_t key_end = SkipString(text, i);
    if (key_end == std::string_view::npos) return malformed;
    const nlohmann::json name = nlohmann::json::parse(text.substr(i, key_end - i), nullptr, false);
    if (!name.is_string()) return malformed;
    i = SkipSpace(text, key_end);
    if (i >= text.size() || text[i] != ':') return malformed;
    i = SkipSpace(text, i + 1);
    const size_t value_end = SkipValue(text, i);
    if (value_end == std::string_view::npos || value_end == i) return malformed;
    out.push_back({name.get<std::string>(), text.substr(i, value_end - i)});
    i = SkipSpace(text, value_end);
    if (i < text.size() && text[i] == '}') {
      if (SkipSpace(text, i + 1) != text.size()) return malformed;
      return out;
    }
    if (i >= text.size() || text[i] != ',') return malformed;
    // After a comma the loop demands another key, so {"a":1,} is refused; a text that ends at the
    // comma leaves the loop and is malformed too.
    i = SkipSpace(text, i + 1);
  }
  return malformed;
}

// Keys are neither sorted nor checked for repeats: the order of the calls is the order in the
// text, so changing it changes the bytes.
void ObjectWriter::Key(std::string_view key) {
  if (out_.size() > 1) out_ += ',';
  AppendString(out_, key);
  out_ += ':';
}

ObjectWriter& ObjectWriter::Str(std::string_view key, std::string_view v) {
  Key(key);
  AppendString(out_, v);
  return *this;
}

ObjectWriter& ObjectWriter::StrOmitEmpty(std::string_view key, std::string_view v) {
  return v.empty() ? *this : Str(key, v);
}

ObjectWriter& ObjectWriter::Int(std::string_view key, int64_t v) {
  Key(key);
  // Written directly and not through AppendNumber, so the full int64 range stays exact:
  // 9007199254740993 keeps its last digit.
  out_ += std::to_string(v);
  return *this;
}

// The text goes in unchecked; it has to be one complete JSON value already in its final spelling,
// such as a result of CompactRaw.
ObjectWriter& ObjectWriter::Raw(std::string_view key, std::string_view json) {
  Key(key);
  out_ += json;
  return *this;
}

// The buffer is moved out, so the writer is finished after this call and must not be given further
// members.
std::string ObjectWriter::Done() {
  out_ += '}';
  return std::move(out_);
}

}  // namespace nq::consortium::canonical
