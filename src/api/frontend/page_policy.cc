/*
 * Builds the Content-Security-Policy text for front-end files. InlineScriptHashes scans a page's
 * HTML for script elements, reads their src and type with Attribute, and hashes the body of each
 * one that runs inline. FrontendPolicy then appends those sources to the script-src directive. The
 * scan is a plain forward text search, not an HTML parser, and nothing is kept between calls.
 */
#include "api/frontend/page_policy.h"

#include "core/strings.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace nq::frontend {

namespace {

// The position of the first case-insensitive `needle` in `s` at or after `from`.
std::size_t FindNoCase(std::string_view s, std::string_view needle, std::size_t from) {
  // This guard also covers a `from` past the end of `s`: the loop condition then fails at once and
  // the answer is npos.
  if (needle.size() > s.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= s.size(); ++i) {
    if (strings::EqualFold(s.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

// The value of attribute `name` in the attribute text of a tag; `present`
// tells whether it is there at all (a bare attribute has an empty value).
std::string Attribute(std::string_view attrs, std::string_view name, bool& present) {
  present = false;
  std::size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && (std::isspace(static_cast<unsigned char>(attrs[i])) || attrs[i] == '/')) ++i;
    std::size_t start = i;
    while (i < attrs.size() && !std::isspace(static_cast<unsigned char>(attrs[i])) && attrs[i] != '=' &&
           attrs[i] != '/') {
      ++i;
    }
    std::string_view key = attrs.substr(start, i - start);
    while (i < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
    std::string value;
    if (i < attrs.size() && attrs[i] == '=') {
      ++i;
      while (i < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
      if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
        const char q = attrs[i++];
        std::size_t end = attrs.find(q, i);
        // A quote that is never closed takes the rest of the text as the value; `i` then passes
        // the end, which every loop here checks for.
        if (end == std::string_view::npos) end = attrs.size();
        value = std::string(attrs.substr(i, end - i));
        i = end + 1;
      } else {
        start = i;
        while (i < attrs.size() && !std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
        value = std::string(attrs.substr(start, i - start));
      }
    }
    // The name is empty at a stray '=' or after trailing spaces; there is nothing to compare, so
    // the scan moves on.
    if (key.empty()) {
      ++i;
      continue;
    }
    // The first attribute of that name wins, as in HTML, where later duplicates are ignored.
    if (strings::EqualFold(key, name)) {
      present = true;
      return value;
    }
  }
  return {};
}

// Whether a script of this type attribute runs (or, as an import map, is
// checked against the script sources).
bool Runs(std::string_view type, bool present) {
  if (!present) return true;
  std::string t = strings::Lower(strings::Trim(type));
  // Parameters are cut off before comparing: "text/javascript;charset=utf-8" becomes
  // "text/javascript", while "application/json" matches nothing and counts as data.
  t = t.substr(0, t.find(';'));
  return t.empty() || t == "module" || t == "importmap" || t == "text/javascript" || t == "application/javascript" ||
         t == "text/ecmascript" || t == "application/ecmascript";
}

std::string HashSource(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Base64 of the 32-byte digest takes 4 * 11 = 44 characters, plus one for the NUL that
  // EVP_EncodeBlock writes but leaves out of its result.
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

}  // namespace

std::vector<std::string> InlineScriptHashes(std::string_view html) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = FindNoCase(html, "<script", at)) != std::string_view::npos) {
    const std::size_t name_end = at + 7;
    // "<scripts>" or "<script-x>" is another element.
    if (name_end < html.size() && !std::isspace(static_cast<unsigned char>(html[name_end])) &&
        html[name_end] != '>' && html[name_end] != '/') {
      at = name_end;
      continue;
    }
    const std::size_t tag_end = html.find('>', name_end);
    // A tag that never closes ends the scan; hashes found earlier are still returned.
    if (tag_end == std::string_view::npos) break;
    const std::string_view attrs = html.substr(name_end, tag_end - name_end);
    const std::size_t body = tag_end + 1;
    std::size_t close = FindNoCase(html, "</script", body);
    if (close == std::string_view::npos) close = html.size();
    bool has_src = false, has_type = false;
    (void)Attribute(attrs, "src", has_src);
    const std::string type = Attribute(attrs, "type", has_type);
    if (!has_src && Runs(type, has_type)) {
      // The hash covers the exact bytes between the tags, white space included, because a browser
      // hashes the same text; trimming it here would block the script.
      std::string h = HashSource(html.substr(body, close - body));
      if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(std::move(h));
    }
    // Resuming at the closing tag keeps a "<script" inside the body from being taken for a new
    // element. "</script" itself does not match the search, since a slash follows its "<".
    at = close;
  }
  return out;
}

std::string FrontendPolicy(const std::vector<std::string>& script_hashes) {
  // With no hashes the directive stays "script-src 'self'"; each hash is added after a space.
  std::string scripts = "'self'";
  for (const std::string& h : script_hashes) scripts += " " + h;
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'self'; "
         "worker-src 'self' blob:; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'self'";
}

}  // namespace nq::frontend
