/*
 * Looks up the lower-cased extension of the path's last segment in a fixed table; the returned
 * view points at a literal and stays valid.
 */
#include "http/exchange.h"

namespace nq::http {

std::string_view MimeTypeFor(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
  };
  // Cutting at the last slash first keeps a dot in a directory from counting: "/v1.2/readme" has
  // no extension, while "/a/x.min.JS" gives ".js".
  std::size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // non-ASCII bytes can be.
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const auto& [e, t] : kTable) {
    if (e == ext) return t;
  }
  return "application/octet-stream";
}

}  // namespace nq::http
