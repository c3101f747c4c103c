// A small URL parser with the rules of the reference-style parser the rest of
// the system expects: scheme, optional authority (user info, host with port),
// path, query and fragment. Only what host settings and link building need.
#pragma once

#include "core/error.h"

#include <string>
#include <string_view>

namespace nq::url {

struct Url {
  std::string scheme;    // lower case
  std::string opaque;    // "8181" in "localhost:8181"
  std::string userinfo;  // raw, without "@"
  std::string host;      // host with optional ":port", brackets kept for IPv6
  std::string path;      // decoded
  std::string raw_path;  // as given
  std::string raw_query;
  std::string fragment;
  bool force_query = false;

  // The host without port (and without IPv6 brackets).
  std::string Hostname() const;
  // The port text after the host, or empty.
  std::string Port() const;
  // The URL reassembled in text form.
  std::string String() const;
};

// Parses `raw`. Errors read `parse "<raw>": <reason>`.
Result<Url> Parse(std::string_view raw);

// Decodes %XX escapes; false when an escape is malformed.
bool Unescape(std::string_view in, std::string* out);

}  // namespace nq::url
