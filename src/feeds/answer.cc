/*
 * Carries a feed's answer from the HTTP request to stored nodes. Fetch collects the body up to a
 * cap, DecodeObject parses it, and the typed readers take fields out of it, treating missing and
 * null alike. A reader returns an empty Error on success, which lets callers chain reads and stop
 * at the first failure. Ingest then stores one mapped record and keeps the counts.
 */
#include "feeds/answer.h"

#include "core/durationtext.h"
#include "core/json.h"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace nq::feeds::detail {
namespace {

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

Error Mistyped(std::string_view key, std::string_view want) {
  return Errorf("json: {} is not {}", Quote(key), want);
}

}  // namespace

std::string Since(Clock::time_point start) { return DurationText(Clock::now() - start); }

Result<Answer> Fetch(const Context& ctx, const net::HttpClient& http, net::Request r, size_t cap) {
  Answer a;
  bool cut = false;
  // Captures locals by reference, which holds because the request is carried out within this call.
  r.on_body = [&a, &cut, cap](int status, std::string_view chunk) {
    a.status = status;
    // The body never exceeds the cap, so the subtraction cannot wrap. With a cap of 10 and 8 bytes
    // held, a chunk of 5 adds 2 and stops the transfer.
    if (a.body.size() + chunk.size() > cap) {
      a.body.append(chunk.substr(0, cap - a.body.size()));
      cut = true;
      return false;
    }
    a.body.append(chunk);
    return true;
  };
  r.max_response_bytes = cap;
  auto resp = http.Do(ctx, r);
  if (!resp.ok()) {
    // Stopping the transfer can surface as a failed request; `cut` tells that apart from a real
    // failure, and the shortened body is returned.
    if (cut) return a;
    return resp.error();
  }
  a.status = resp->status;
  return a;
}

std::string Base64(std::string_view in) {
  // Four characters for every three bytes begun: 4 bytes give 8 characters. The encoder also
  // writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Escape(std::string_view s, bool query) {
  std::string out;
  for (char c : s) {
    if (Unreserved(c)) {
      out += c;
    } else if (query && c == ' ') {
      out += '+';
    } else {
      // The cast keeps bytes above 0x7F from being formatted as negative numbers.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

Error Text(const nlohmann::json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  // `out` is left untouched here, so callers pass in a fresh string to read null as empty.
  if (it == o.end() || it->is_null()) return Error();
  if (!it->is_string()) return Mistyped(key, "a string");
  out = it->get<std::string>();
  return Error();
}

Error Texts(const nlohmann::json& o, const char* key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return Error();
  if (!it->is_array()) return Mistyped(key, "an array");
  for (const auto& v : *it) {
    if (v.is_null()) {
      // A null element becomes an empty string, which keeps the positions of the others.
      out.emplace_back();
      continue;
    }
    if (!v.is_string()) return Mistyped(key, "an array of strings");
    out.push_back(v.get<std::string>());
  }
  return Error();
}

Error Integer(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return Error();
  if (!it->is_number_integer()) return Mistyped(key, "an integer");
  return Error();
}

// The records under `key`: nothing (not present) when missing or null.
Result<RecordList> Records(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return RecordList();
  if (!it->is_array()) return Mistyped(key, "an array");
  std::vector<nlohmann::json> out;
  for (const auto& r : *it) {
    if (r.is_null()) {
      // A null record becomes an empty object, so its fields later read as empty.
      out.push_back(nlohmann::json::object());
      continue;
    }
    if (!r.is_object()) return Mistyped(key, "an array of objects");
    out.push_back(r);
  }
  return RecordList(std::move(out));
}

Result<nlohmann::json> DecodeObject(const std::string& body) {
  nlohmann::json j = ParseJsonLimited(body, false);
  if (j.is_discarded()) return NewError("invalid JSON");
  if (!j.is_object()) return NewError("json: the answer is not an object");
  return j;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

void Ingest(const Context& ctx, const Sink& sink, Mapped m, const std::string& tlp, const Uuid& tenant,
            FeedResult& r, std::vector<IngestedNode>& batch) {
  auto node = IngestIOC(ctx, sink, m.type, tlp, m.label, m.props, tenant);
  if (!node.ok()) {
    ++r.errors;
    return;
  }
  if (!*node) {
    ++r.skipped;
    return;
  }
  ++r.ingested;
  // Nodes without a family are counted but not linked.
  if (!m.family.empty()) batch.push_back({*node, m.family});
}

}  // namespace nq::feeds::detail
