/*
 * Builds signed byte strings by plain appending, with nothing sorted or checked, so the caller's
 * order and values decide the bytes a signature covers.
 */
#include "federation/signed_text.h"

#include "core/jsonwrite.h"

namespace nq::signedtext {

void AppendString(std::string& out, std::string_view s) { jsonwrite::AppendSignedString(out, s); }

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
  // A flag, not a test for empty output, decides on the separator, so an empty part keeps its
  // place: GET, /a, an empty hash, t and n give GET\n/a\n\nt\nn.
  for (std::string_view part : {method, path, body_hash, timestamp, nonce}) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(part);
  }
  return out;
}

}  // namespace nq::signedtext
