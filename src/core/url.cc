/*
 * Splits a URL into its parts and puts them together again. Parse cuts from the outside in:
 * fragment, scheme, query, then authority and path, and each cut relies on the ones before it.
 * UnescapePart decodes host, path and fragment under the rules of their Mode, while query and user
 * info stay as written. The path is kept both decoded and raw, so that String can give back the
 * original spelling. Hostname and Port split the stored host only when asked.
 */
#include "core/url.h"

#include <algorithm>

namespace nq::url {
namespace {

Error ParseError(std::string_view raw, const std::string& reason) {
  return NewError("parse " + Quote(raw) + ": " + reason);
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character IsHex has accepted; whatever is not a digit or a to f is computed as an
// upper-case letter.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

enum class Mode { kPath, kHost, kFragment };

// Whether byte `c` must be escaped in the given part of a URL.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(static_cast<char>(c))) return false;
  if (mode == Mode::kHost) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
      case '-': case '_': case '.': case '~':
        return false;
      default:
        return true;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return false;
    // A bare '?' in a path would start the query; in a fragment it is plain text.
    case '?':
      return mode == Mode::kPath;
    case '!': case '(': case ')': case '*':
      return mode != Mode::kFragment;
    default:
      return true;
  }
}

// Decodes escapes of one URL part; the error text names the offending piece.
Result<std::string> UnescapePart(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist before they are read. substr stops at the end of the text, so a
      // cut-off "%4" is quoted as it stands.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return NewError("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      // In a host, only bytes from 0x80 up and the percent sign itself may be escaped: "%C3" and
      // "%25" pass, "%41" is an error.
      if (mode == Mode::kHost && HexVal(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return NewError("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      // "%2F" gives 2 * 16 + 15 = 47, a '/'. The loop's own step skips the third character.
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
      continue;
    }
    if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 &&
        ShouldEscape(static_cast<unsigned char>(c), mode)) {
      return NewError("invalid character " + Quote(std::string_view(&s[i], 1)) + " in host name");
    }
    out.push_back(c);
  }
  return out;
}

// The text includes its colon. A lone ":" passes, since all_of holds for no digits.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // Colons inside the brackets belong to an IPv6 address, so the port is looked for only after
    // the last ']'.
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return NewError("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return NewError("invalid port " + Quote(colon_port) + " after host");
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return NewError("invalid port " + Quote(colon_port) + " after host");
    }
  }
  return UnescapePart(host, Mode::kHost);
}

// '@' is allowed because Parse splits at the last one, and '%' because user info is stored without
// being decoded.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Whether `s` is a valid escaped form for its part (no byte that must be escaped).
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char c : s) {
    // Wider than ShouldEscape: these may stand unescaped even where Escape would encode them, so a
    // path written with a bare '!' or '[' keeps its spelling.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscape(static_cast<unsigned char>(c), mode)) return false;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (ShouldEscape(u, mode)) {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

bool Unescape(std::string_view in, std::string* out) {
  // Path rules leave '+' as a plus sign. On failure `*out` is not touched.
  auto r = UnescapePart(in, Mode::kPath);
  if (!r.ok()) return false;
  *out = std::move(r).value();
  return true;
}

Result<Url> Parse(std::string_view raw) {
  std::string_view u = raw;
  std::string_view frag;
  bool has_frag = false;
  // The fragment goes first, so that a '?' or ':' inside it is not taken for a query or scheme.
  if (size_t h = raw.find('#'); h != std::string_view::npos) {
    u = raw.substr(0, h);
    frag = raw.substr(h + 1);
    has_frag = true;
  }
  for (char c : u) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return ParseError(u, "net/url: invalid control character in URL");
    }
  }
  Url url;
  if (u == "*") {
    url.path = url.raw_path = "*";
  } else {
    std::string_view rest = u;
    for (size_t i = 0; i < u.size(); ++i) {
      char c = u[i];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
      if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
        if (i == 0) break;
        continue;
      }
      if (c == ':') {
        if (i == 0) return ParseError(u, "missing protocol scheme");
        url.scheme = std::string(u.substr(0, i));
        rest = u.substr(i + 1);
      }
      break;
    }
    std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A lone '?' at the end leaves an empty query; the flag lets String write it back.
    if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
      url.force_query = true;
      rest.remove_suffix(1);
    } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
      url.raw_query = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
    bool done = false;
    if (rest.empty() || rest[0] != '/') {
      if (!url.scheme.empty()) {
        url.opaque = std::string(rest);
        done = true;
      } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
        return ParseError(u, "first path segment in URL cannot contain colon");
      }
    }
    if (!done) {
      if ((!url.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (size_t s = authority.find('/'); s != std::string_view::npos) {
          rest = authority.substr(s);
          authority = authority.substr(0, s);
        }
        // The last '@' splits: "a@b@h" has user info "a@b" and host "h".
        size_t at = authority.rfind('@');
        auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
        if (!host.ok()) return ParseError(u, host.error().Message());
        if (at != std::string_view::npos) {
          std::string_view ui = authority.substr(0, at);
          if (!ValidUserinfo(ui)) return ParseError(u, "net/url: invalid userinfo");
          url.userinfo = std::string(ui);
        }
        url.host = std::move(host).value();
      }
      auto path = UnescapePart(rest, Mode::kPath);
      if (!path.ok()) return ParseError(u, path.error().Message());
      url.path = std::move(path).value();
      // Decoding turns "%2F" and "/" into the same byte; only the raw form still tells them apart.
      url.raw_path = std::string(rest);
    }
  }
  if (has_frag) {
    auto f = UnescapePart(frag, Mode::kFragment);
    // Quotes the whole input, since u no longer holds the fragment.
    if (!f.ok()) return ParseError(raw, f.error().Message());
    url.fragment = std::move(f).value();
  }
  return url;
}

std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t i = h.find(']');
    // In "[::1]:80" the bracket closes at index 4, so three characters from index 1 give "::1".
    return std::string(i == std::string_view::npos ? h.substr(1) : h.substr(1, i - 1));
  }
  size_t c = h.rfind(':');
  return std::string(c == std::string_view::npos ? h : h.substr(0, c));
}

std::string Url::Port() const {
  std::string_view h = host;
  size_t c = h.rfind(':');
  if (c == std::string_view::npos) return "";
  // In "[::1]" the last colon lies inside the brackets and marks no port.
  if (!h.empty() && h[0] == '[' && h.rfind(']') > c) return "";
  std::string_view p = h.substr(c + 1);
  if (!std::all_of(p.begin(), p.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return "";
  return std::string(p);
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    // The raw path is used only if it has no byte that needs escaping; otherwise the decoded path
    // is escaped afresh.
    std::string path_text = ValidEncoded(raw_path, Mode::kPath) ? raw_path : Escape(path, Mode::kPath);
    if (!scheme.empty() || !host.empty() || !userinfo.empty()) {
      if (!host.empty() || !path_text.empty() || !userinfo.empty()) out += "//";
      if (!userinfo.empty()) out += userinfo + "@";
      out += host;
    }
    if (!path_text.empty() && path_text[0] != '/' && !host.empty()) out += "/";
    // Without "./", a relative path such as "a:b" would be read back as scheme "a".
    if (out.empty() && path_text.substr(0, path_text.find('/')).find(':') != std::string::npos) {
      out += "./";
    }
    out += path_text;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + Escape(fragment, Mode::kFragment);
  return out;
}

}  // namespace nq::url
