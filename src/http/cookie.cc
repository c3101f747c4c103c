/*
 * Formats a Cookie as the text of a Set-Cookie header, writing each attribute only when its field
 * is set. Characters that a cookie value may not hold are dropped, so the value sent can be
 * shorter than the one given.
 */
#include "http/app.h"

#include <ctime>

namespace nq::http {

namespace {
// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Characters a cookie value may hold unquoted (RFC 6265 cookie-octet).
bool ValidValueChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x21 && u <= 0x7e && c != '"' && c != ',' && c != ';' && c != '\\';
}
}  // namespace

std::string FormatSetCookie(const Cookie& c) {
  std::string out;
  out.reserve(128);
  out += c.name;
  out += '=';
  for (char ch : c.value) {
    if (ValidValueChar(ch)) out += ch;  // drop what would split the header
  }
  if (!c.path.empty()) out += "; Path=" + c.path;
  if (!c.domain.empty()) out += "; Domain=" + c.domain;
  if (c.expires) out += "; Expires=" + HttpDate(*c.expires);
  // Zero writes no Max-Age at all; a negative value becomes Max-Age=0, which tells the browser to
  // delete the cookie at once.
  if (c.max_age > 0) {
    out += "; Max-Age=" + std::to_string(c.max_age);
  } else if (c.max_age < 0) {
    out += "; Max-Age=0";
  }
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  if (!c.same_site.empty()) out += "; SameSite=" + c.same_site;
  return out;
}

}  // namespace nq::http
