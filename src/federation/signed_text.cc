#include "federation/signed_text.h"

#include <cstdint>

namespace nq::signedtext {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Len(std::string_view s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (c >= 0xF5 || n == 0 || i + n > s.size()) return 0;
  uint32_t v = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) || (n == 4 && (v < 0x10000 || v > 0x10FFFF))) return 0;
  *cp = v;
  return n;
}

void AppendU(std::string& out, uint32_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 15]);
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': AppendU(out, c); break;
        default:
          if (c < 0x20) AppendU(out, c);
          else out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = Utf8Len(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      AppendU(out, cp);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

std::string Object(const std::vector<std::pair<std::string_view, std::string_view>>& members) {
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out.push_back(',');
    AppendString(out, members[i].first);
    out.push_back(':');
    AppendString(out, members[i].second);
  }
  out.push_back('}');
  return out;
}

std::string Timestamp(const Time& t) { return t.UTC().RFC3339(); }

std::string RequestText(std::string_view method, std::string_view path, std::string_view body_hash,
                        std::string_view timestamp, std::string_view nonce) {
  std::string out;
  out.reserve(method.size() + path.size() + body_hash.size() + timestamp.size() + nonce.size() + 4);
  bool first = true;
  for (std::string_view part : {method, path, body_hash, timestamp, nonce}) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(part);
  }
  return out;
}

}  // namespace nq::signedtext
