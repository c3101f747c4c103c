/*
 * Checks the HMAC-SHA256 signature of a webhook body and turns event alert, issue and metric alert
 * payloads into one common Translation. Translate picks a translator by resource name; each parses
 * the body, reads its fields through a Reader, tests the Reader's error and the id, and only then
 * builds the result. Reader methods accept a null parent, so reads chain through absent objects
 * without tests in between. Translate does no signature check itself: VerifySignature is a
 * separate call and works on the raw body bytes.
 */
#include "core/sentry_hook.h"

#include "core/json.h"
#include "core/strings.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace nq::sentryhook {

using nlohmann::json;

const Error& ErrInvalidSignature() {
  static const Error e = NewError("sentryhook: invalid signature");
  return e;
}

const Error& ErrUnsupportedResource() {
  static const Error e = NewError("sentryhook: unsupported resource");
  return e;
}

namespace {

// Takes digits of either case, two per byte: "4f" gives 4 * 16 + 15 = 79. An odd length or a
// non-hex character fails, and after a bad character `out` may hold the bytes decoded so far.
// Empty input succeeds with no bytes, which VerifySignature then refuses by length.
bool DecodeHex(std::string_view s, std::vector<unsigned char>& out) {
  if (s.size() % 2 != 0) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

// A float64 as fmt's %v writes it: shortest digits, exponent form below 1e-4
// and from 1e+06 on.
std::string GoFloat(double d) {
  char buf[64];
  // The scientific form is written first because its exponent decides the layout. 1234.5 gives
  // "1.2345e+03", and exponent 3 selects the fixed "1234.5"; 2500000 gives "2.5e+06" and is
  // returned as it is.
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  std::size_t e = s.find('e');
  int exp = std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return s;
  auto fix = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

// A decoded JSON value as fmt's %v writes it (numbers decode as float64).
std::string GoText(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "<nil>";
    case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::value_t::string: return v.get<std::string>();
    // Integers go through double as well, so 1000000 prints as "1e+06" and integers above 2^53 can
    // lose digits.
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return GoFloat(v.get<double>());
    case json::value_t::array: {
      std::string out = "[";
      // Elements are separated by spaces and strings aren't quoted: [1, "a", null] becomes "[1 a
      // <nil>]".
      for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + GoText(v[i]);
      return out + "]";
    }
    case json::value_t::object: {
      // For example {"b": 1, "a": true} becomes "map[a:true b:1]".
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, x] : v.items()) {  // keys sorted
        out += (first ? "" : " ") + k + ":" + GoText(x);
        first = false;
      }
      return out + "]";
    }
    default: return {};
  }
}

const char* JsonKind(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    // Covers the three number types. Null would land here too, but the callers sort it out before
    // asking for a kind.
    default: return "number";
  }
}

// Reads the fields of a payload with the rules of a typed decode: a missing
// key or null leaves the zero value, a value of another JSON type is an error
// (the first one is kept).
class Reader {
 public:
  // Later failures don't replace it, so a translator can read all its fields and test this once
  // before using them.
  Error err;

  // Null means absent, null or of the wrong type; only the last sets err. The returned pointer
  // refers into the parsed document, which has to outlive it.
  const json* Obj(const json* parent, const char* key, const std::string& path) {
    const json* v = Member(parent, key);
    if (!v) return nullptr;
    if (!v->is_object()) return Fail(*v, path + "." + key, "object"), nullptr;
    return v;
  }
  const json* Arr(const json* parent, const char* key, const std::string& path) {
    const json* v = Member(parent, key);
    if (!v) return nullptr;
    if (!v->is_array()) return Fail(*v, path + "." + key, "array"), nullptr;
    return v;
  }
  std::string Str(const json* parent, const char* key, const std::string& path) {
    const json* v = Member(parent, key);
    if (!v) return {};
    if (!v->is_string()) return Fail(*v, path + "." + key, "string"), std::string();
    return v->get<std::string>();
  }
  int64_t Int(const json* parent, const char* key, const std::string& path) {
    const json* v = Member(parent, key);
    if (!v) return 0;
    // is_number_integer is true for unsigned values too, and those above INT64_MAX would wrap in
    // the conversion, so they are refused. So is 12.0, which the parser stores as a float.
    if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
      return v->get<int64_t>();
    }
    return Fail(*v, path + "." + key, "int"), 0;
  }
  bool Bool(const json* parent, const char* key, const std::string& path) {
    const json* v = Member(parent, key);
    if (!v) return false;
    if (!v->is_boolean()) return Fail(*v, path + "." + key, "bool"), false;
    return v->get<bool>();
  }
  double Num(const json* parent, const char* key, const std::string& path) {
    const json* v = Member(parent, key);
    if (!v) return 0;
    if (!v->is_number()) return Fail(*v, path + "." + key, "float64"), 0;
    return v->get<double>();
  }
  // An element of an array of objects: null reads as an empty object.
  const json* Elem(const json& v, const std::string& path) {
    if (v.is_null()) return nullptr;
    if (!v.is_object()) return Fail(v, path, "object"), nullptr;
    return &v;
  }
  // A list of lists of text ([][]string).
  std::vector<std::vector<std::string>> Pairs(const json* parent, const char* key, const std::string& path) {
    // A null row becomes an empty row and a null string an empty one: [["a", "b"], null] gives two
    // rows, of two and zero strings. Row length isn't checked here, so callers test for 2. On a
    // type error the rows read so far are returned with err set.
    std::vector<std::vector<std::string>> out;
    const json* a = Arr(parent, key, path);
    if (!a) return out;
    for (const json& inner : *a) {
      std::vector<std::string> row;
      if (!inner.is_null()) {
        if (!inner.is_array()) {
          Fail(inner, path + "." + key, "[]string");
          return out;
        }
        for (const json& s : inner) {
          if (s.is_null()) {
            row.emplace_back();
          } else if (s.is_string()) {
            row.push_back(s.get<std::string>());
          } else {
            Fail(s, path + "." + key, "string");
            return out;
          }
        }
      }
      out.push_back(std::move(row));
    }
    return out;
  }
  // Any JSON object (or null).
  const json* AnyObj(const json* parent, const char* key, const std::string& path) { return Obj(parent, key, path); }

 private:
  static const json* Member(const json* parent, const char* key) {
    if (!parent) return nullptr;
    auto it = parent->find(key);
    // Treating an explicit null like a missing key here is what gives the typed readers their zero
    // values.
    if (it == parent->end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Fail(const json& v, const std::string& field, const char* type) {
    if (err) return;
    std::string kind = JsonKind(v);
    // Only a number refused as an int is quoted in the message, as in "number 1.5"; other kinds
    // are just named.
    if (kind == "number" && std::string(type) == "int") kind += " " + v.dump();
    // Paths start with a dot, so ".data.issue.id" is reported as "data.issue.id".
    err = Errorf("json: cannot unmarshal {} into Go struct field {} of type {}", kind, field.substr(1), type);
  }
};

// Parses the body; the top level must be an object (null reads as empty).
Result<json> ParseBody(std::string_view body, const char* type_name) {
  json doc;
  try {
    doc = ParseJsonLimited<json>(body);
  } catch (const json::exception& e) {
    std::string what = e.what();  // "[json.exception.parse_error.101] parse error at ..."
    // Cuts off the library's bracketed tag and leaves the text from "parse error" on; a message
    // without the tag is kept whole.
    std::size_t cut = what.find("] ");
    return NewError(cut == std::string::npos ? what : what.substr(cut + 2));
  }
  if (doc.is_null()) return json::object();
  if (!doc.is_object()) return Errorf("json: cannot unmarshal {} into Go value of type {}", JsonKind(doc), type_name);
  return doc;
}

Result<Translation> TranslateIssue(std::string_view body) {
  auto doc = ParseBody(body, "sentryhook.issuePayload");
  if (!doc.ok()) return Wrap(doc.error(), "decode issue payload: ");
  Reader r;
  const json* root = &*doc;
  std::string action = r.Str(root, "action", "");
  const json* data = r.Obj(root, "data", "");
  // If "data" is absent this read and those below give null or empty values, and the payload ends
  // at the missing id error.
  const json* issue = r.Obj(data, "issue", ".data");
  const std::string p = ".data.issue";
  std::string id = r.Str(issue, "id", p), title = r.Str(issue, "title", p), culprit = r.Str(issue, "culprit", p);
  std::string level = r.Str(issue, "level", p), permalink = r.Str(issue, "permalink", p);
  std::string short_id = r.Str(issue, "shortId", p), count = r.Str(issue, "count", p), url = r.Str(issue, "url", p);
  std::string slug = r.Str(r.Obj(issue, "project", p), "slug", p + ".project");
  // Points into `doc` and is used again when the console text is built, so `doc` must stay alive
  // and unmoved until then.
  const json* metadata = r.AnyObj(issue, "metadata", p);
  // Tested before the id, so an id of the wrong type is reported as a type error and not as
  // missing.
  if (r.err) return Wrap(r.err, "decode issue payload: ");
  if (id.empty()) return NewError("issue payload missing id");

  Translation t;
  t.Message = "[" + (level.empty() ? std::string("error") : strings::Lower(level)) + "] " + title;
  if (!culprit.empty()) t.Message += "\n" + culprit;
  // Issue and action share the project's line, so without a slug all three are left out. The short
  // id is preferred for display, while ExternalID uses the full one.
  if (!slug.empty()) {
    t.Message += "\nproject: " + slug + " · issue: " + (short_id.empty() ? id : short_id) + " · action: " + action;
  }
  if (metadata && !metadata->empty()) {
    t.ConsoleLogs += "metadata:\n";
    for (const auto& [k, v] : metadata->items()) t.ConsoleLogs += "  " + k + ": " + GoText(v) + "\n";
  }
  if (!count.empty()) t.ConsoleLogs += "count: " + count + "\n";
  t.FeedbackType = "bug";
  t.ExternalSource = "sentry";
  // The prefix keeps issue, event and metric alert ids apart, even where the numbers coincide.
  t.ExternalID = "issue:" + id;
  t.ExternalURL = permalink.empty() ? url : permalink;
  return t;
}

Result<Translation> TranslateEventAlert(std::string_view body) {
  auto doc = ParseBody(body, "sentryhook.eventAlertPayload");
  if (!doc.ok()) return Wrap(doc.error(), "decode event_alert payload: ");
  Reader r;
  const json* data = r.Obj(&*doc, "data", "");
  std::string rule = r.Str(data, "triggered_rule", ".data");
  const json* ev = r.Obj(data, "event", ".data");
  const std::string p = ".data.event";
  std::string event_id = r.Str(ev, "event_id", p), title = r.Str(ev, "title", p);
  std::string message = r.Str(ev, "message", p), level = r.Str(ev, "level", p);
  std::string url = r.Str(ev, "url", p), web_url = r.Str(ev, "web_url", p), culprit = r.Str(ev, "culprit", p);

  // Both logs are filled while fields are still being read, so after a type error they may be
  // partial; the err test below discards them.
  std::string error_log;
  if (const json* values = r.Arr(r.Obj(ev, "exception", p), "values", p + ".exception")) {
    const std::string vp = p + ".exception.values";
    for (const json& raw : *values) {
      const json* x = r.Elem(raw, vp);
      error_log += r.Str(x, "type", vp) + ": " + r.Str(x, "value", vp) + "\n";
      const json* frames = r.Arr(r.Obj(x, "stacktrace", vp), "frames", vp + ".stacktrace");
      // An exception without frames still contributes its "type: value" line.
      if (!frames) continue;
      const std::string fp = vp + ".stacktrace.frames";
      // Sentry lists frames from the outermost call inwards, so walking backwards puts the
      // innermost call on top, under the exception line.
      for (auto it = frames->rbegin(); it != frames->rend(); ++it) {
        const json* f = r.Elem(*it, fp);
        std::string function = r.Str(f, "function", fp), filename = r.Str(f, "filename", fp);
        int64_t line = r.Int(f, "lineno", fp), col = r.Int(f, "colno", fp);
        bool in_app = r.Bool(f, "in_app", fp);
        error_log += fmt::format("{}at {} ({}:{}:{})\n", in_app ? "→ " : "  ", function, filename, line, col);
      }
    }
  }

  std::string console;
  if (const json* crumbs = r.Arr(r.Obj(ev, "breadcrumbs", p), "values", p + ".breadcrumbs")) {
    const std::string bp = p + ".breadcrumbs.values";
    if (!crumbs->empty()) console += "breadcrumbs:\n";
    for (const json& raw : *crumbs) {
      const json* b = r.Elem(raw, bp);
      std::string type = r.Str(b, "type", bp), category = r.Str(b, "category", bp);
      std::string blevel = r.Str(b, "level", bp), bmessage = r.Str(b, "message", bp);
      // The results of this read and the next are dropped; they are made for the type check, so a
      // timestamp given as text fails the payload.
      r.Num(b, "timestamp", bp);
      r.AnyObj(b, "data", bp);
      // The category names the crumb, or its type when there is no category: level "info",
      // category "http" and message "GET" give "  [INFO] http: GET".
      console += "  [" + strings::Upper(blevel) + "] " + (category.empty() ? type : category) + ": " + bmessage + "\n";
    }
  }
  const json* request = r.Obj(ev, "request", p);
  std::string req_url = r.Str(request, "url", p + ".request"), req_method = r.Str(request, "method", p + ".request");
  auto headers = r.Pairs(request, "headers", p + ".request");
  auto tags = r.Pairs(ev, "tags", p);
  if (r.err) return Wrap(r.err, "decode event_alert payload: ");
  if (event_id.empty()) return NewError("event_alert payload missing event_id");

  if (!tags.empty()) {
    console += "tags:\n";
    for (const auto& kv : tags) {
      // Rows that aren't pairs are skipped here, though the "tags:" heading has already been
      // written for a non-empty list.
      if (kv.size() == 2) console += "  " + kv[0] + "=" + kv[1] + "\n";
    }
  }
  Translation t;
  t.Message = "[" + (level.empty() ? std::string("error") : strings::Lower(level)) + "] " + (title.empty() ? message : title);
  if (!rule.empty()) t.Message += "\nrule: " + rule;
  if (!culprit.empty()) t.Message += "\n" + culprit;
  if (!req_url.empty()) t.Message += "\nrequest: " + req_method + " " + req_url;
  for (const auto& kv : headers) {
    // Header names are compared without regard to case, and the first match wins.
    if (kv.size() == 2 && strings::EqualFold(kv[0], "User-Agent")) {
      t.UserAgent = kv[1];
      break;
    }
  }
  t.ErrorLog = std::move(error_log);
  t.ConsoleLogs = std::move(console);
  t.FeedbackType = "bug";
  t.ExternalSource = "sentry";
  t.ExternalID = "event:" + event_id;
  t.ExternalURL = web_url.empty() ? url : web_url;
  return t;
}

Result<Translation> TranslateMetricAlert(std::string_view body) {
  auto doc = ParseBody(body, "sentryhook.metricAlertPayload");
  if (!doc.ok()) return Wrap(doc.error(), "decode metric_alert payload: ");
  Reader r;
  const json* data = r.Obj(&*doc, "data", "");
  const json* alert = r.Obj(data, "metric_alert", ".data");
  const std::string p = ".data.metric_alert";
  std::string id = r.Str(alert, "id", p), title = r.Str(alert, "title", p);
  // Read only for its type, as is the rule's id below: a wrong type fails the payload, while a
  // missing value passes.
  r.Int(alert, "status", p);
  std::string rule_name = r.Str(r.Obj(alert, "alert_rule", p), "name", p + ".alert_rule");
  r.Str(r.Obj(alert, "alert_rule", p), "id", p + ".alert_rule");
  std::string desc_title = r.Str(data, "description_title", ".data");
  std::string desc_text = r.Str(data, "description_text", ".data");
  std::string web_url = r.Str(data, "web_url", ".data");
  if (r.err) return Wrap(r.err, "decode metric_alert payload: ");
  if (id.empty()) return NewError("metric_alert payload missing id");

  Translation t;
  // The first non-empty of description title, alert title and rule name is used; with none, the
  // message is just "[metric] ".
  t.Message = "[metric] " + (!desc_title.empty() ? desc_title : !title.empty() ? title : rule_name);
  if (!desc_text.empty()) t.Message += "\n" + desc_text;
  t.FeedbackType = "general";
  t.ExternalSource = "sentry";
  t.ExternalID = "metric_alert:" + id;
  // Unlike the id and title, the link and description texts are fields of "data", beside the alert
  // and not inside it.
  t.ExternalURL = web_url;
  return t;
}

}  // namespace

Error VerifySignature(std::string_view secret, std::string_view header, std::string_view body) {
  // An unset secret therefore makes every check fail, before anything is hashed.
  if (secret.empty() || header.empty()) return ErrInvalidSignature();
  std::vector<unsigned char> given;
  // The header is trimmed and compared as bytes, so surrounding space and the case of the hex
  // digits don't matter.
  if (!DecodeHex(strings::Trim(header), given)) return ErrInvalidSignature();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &mac_len)) {
    return ErrInvalidSignature();
  }
  // The length test comes first because CRYPTO_memcmp reads mac_len bytes from both sides, 32 for
  // SHA-256, and a shorter signature would be read past its end. Its running time doesn't depend
  // on where the bytes differ, which memcmp doesn't promise.
  if (given.size() != mac_len || CRYPTO_memcmp(given.data(), mac, mac_len) != 0) return ErrInvalidSignature();
  return Error();
}

Result<Translation> Translate(std::string_view resource, std::string_view body) {
  // Both names share one translator, whose error texts say event_alert in either case.
  if (resource == "event" || resource == "event_alert") return TranslateEventAlert(body);
  if (resource == "issue") return TranslateIssue(body);
  if (resource == "metric_alert") return TranslateMetricAlert(body);
  return WrapWithText(ErrUnsupportedResource(), ErrUnsupportedResource().Message() + ": " + Quote(resource));
}

}  // namespace nq::sentryhook
