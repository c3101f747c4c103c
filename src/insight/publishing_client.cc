/*
 * Turns a publish request into canonical JSON and keeps the client that publishing goes through.
 * WriteJSON lays out the request with ObjectWriter, which appends straight into one output string,
 * and stored JSON values go through AppendCanonical. The full and hashed forms take the same path
 * and differ only in the values handed to it, so their key order cannot drift apart. ClientInForce
 * starts with a NoopClient and hands out shared pointers under a lock, so a swap does not disturb
 * a call already running on the old client.
 */
#include "insight/publishing_client.h"

#include "accounts/apikeys/apikey_base64.h"
#include "consortium/canonical.h"

#include <charconv>
#include <cmath>

namespace nq::sharedinsightsvc {

namespace {

namespace canonical = consortium::canonical;

// The longest 64-bit value takes 20 characters, so the 24-byte buffer is enough for one and the
// error code of to_chars is not looked at.
template <class N>
void AppendWhole(std::string& out, N n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

// An object's keys come in byte order from its std::map; numbers are written
// as the consortium's canonical writer writes them.
void AppendCanonical(std::string& out, const nlohmann::json& v) {
  using J = nlohmann::json;
  using T = J::value_t;
  // Below 2^53 a double holds each whole number exactly. From there on the value is rounded to a
  // double first: 9007199254740993 is written as 9007199254740992 would be, so neighbouring large
  // numbers can share one text.
  constexpr int64_t kExact = int64_t{1} << 53;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary: out += "null"; return;
    case T::boolean: out += *v.get_ptr<const J::boolean_t*>() ? "true" : "false"; return;
    case T::number_integer: {
      const int64_t n = *v.get_ptr<const J::number_integer_t*>();
      if (n > -kExact && n < kExact) {
        AppendWhole(out, n);
      } else {
        canonical::AppendNumber(out, static_cast<double>(n));
      }
      return;
    }
    case T::number_unsigned: {
      const uint64_t n = *v.get_ptr<const J::number_unsigned_t*>();
      // The same bound as in the signed case, so a value such as 5 gives the same text whether the
      // JSON library holds it as signed or unsigned.
      if (n < static_cast<uint64_t>(kExact)) {
        AppendWhole(out, n);
      } else {
        canonical::AppendNumber(out, static_cast<double>(n));
      }
      return;
    }
    case T::number_float: {
      const double d = *v.get_ptr<const J::number_float_t*>();
      // JSON has no text for NaN or infinity; null keeps the output parseable.
      if (!std::isfinite(d)) {
        out += "null";
      } else {
        canonical::AppendNumber(out, d);
      }
      return;
    }
    case T::string: canonical::AppendString(out, *v.get_ptr<const J::string_t*>()); return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const J& e : *v.get_ptr<const J::array_t*>()) {
        if (!first) out += ',';
        first = false;
        AppendCanonical(out, e);
      }
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, e] : *v.get_ptr<const J::object_t*>()) {
        if (!first) out += ',';
        first = false;
        canonical::AppendString(out, key);
        out += ':';
        AppendCanonical(out, e);
      }
      out += '}';
      return;
    }
  }
}

// An empty object gives the empty text, not "{}", which is what makes RawIf drop the key.
std::string CanonicalObject(const nlohmann::json& v) {
  std::string out;
  if (v.is_object() && !v.empty()) AppendCanonical(out, v);
  return out;
}

namespace {

// Writes the members of one object, each after a comma but the first.
class ObjectWriter {
 public:
  // The braces follow the writer's lifetime: the object is closed only when the writer leaves its
  // scope, and the string must outlive it.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Returns the buffer with the comma, key and colon already written; the caller must append
  // exactly one value before the next key, or the JSON breaks.
  std::string& Key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    canonical::AppendString(out_, k);
    out_ += ':';
    return out_;
  }
  void Text(std::string_view k, std::string_view v) { canonical::AppendString(Key(k), v); }
  void TextIf(std::string_view k, std::string_view v) {
    if (!v.empty()) Text(k, v);
  }
  // Absent bytes become null, while present but empty bytes become "". BytesIf drops the key in
  // both cases.
  void Bytes(std::string_view k, const std::optional<std::string>& v) {
    if (!v) {
      Key(k) += "null";
      return;
    }
    Text(k, accounts::apikey::Base64StdEncode(*v));
  }
  void BytesIf(std::string_view k, const std::optional<std::string>& v) {
    if (v && !v->empty()) Bytes(k, v);
  }
  // Canonical JSON text as it is; left out when empty.
  void RawIf(std::string_view k, const std::string& raw) {
    // Nothing is escaped or checked here, so the text must already be one complete JSON value.
    if (!raw.empty()) Key(k) += raw;
  }
  // An object value with sorted keys; left out when empty (or not an object).
  void ObjectIf(std::string_view k, const nlohmann::json& v) {
    if (!v.is_object() || v.empty()) return;
    AppendCanonical(Key(k), v);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void AppendNode(std::string& out, const SnapshotNode& n) {
  ObjectWriter w(out);
  w.Text("id", n.id);
  w.Text("type_name", n.type_name);
  w.Text("primary_value", n.primary_value);
  w.Text("tlp", n.tlp);
  w.RawIf("properties", n.properties);
}

void AppendEdge(std::string& out, const SnapshotEdge& e) {
  ObjectWriter w(out);
  w.Text("from", e.from);
  w.Text("to", e.to);
  w.Text("type_name", e.type_name);
  w.ObjectIf("props", e.props);
}

template <class T, class F>
void ListIf(ObjectWriter& w, std::string_view key, const std::vector<T>& items, F append) {
  if (items.empty()) return;
  std::string& out = w.Key(key);
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    append(out, items[i]);
  }
  out += ']';
}

}  // namespace

// In the hashed form the blanked fields written with Text stay as "" and the version as 0, while
// the optional ones disappear. published_by is written in both forms, so another contributor line
// changes the hash even when the insight's text is the same.
std::string WriteJSON(const PublishRequest& r, Form form) {
  const bool full = form == Form::kFull;
  // Named empty values let the conditionals below pick between two references; a temporary in
  // their place would copy the image bytes.
  static const std::optional<std::string> kNone;
  static const std::vector<ChipStep> kNoChips;
  std::string out;
  out.reserve(1024 + r.body_markdown.size() + r.nodes.size() * 256);
  {
    // The inner block ends the writer before the return, so the closing brace is in the string by
    // the time it is handed back.
    ObjectWriter w(out);
    w.Text("org_slug", full ? std::string_view(r.org_slug) : std::string_view());
    w.Text("insight_slug", full ? std::string_view(r.insight_slug) : std::string_view());
    AppendWhole(w.Key("version"), full ? r.version : int64_t{0});
    w.Text("content_hash", full ? std::string_view(r.content_hash) : std::string_view());
    w.Text("published_at", full ? std::string_view(r.published_at) : std::string_view());
    w.Text("published_by", r.published_by);
    w.Text("title", r.title);
    w.TextIf("summary", r.summary);
    w.TextIf("report_type", r.report_type);
    w.TextIf("confidence_level", r.confidence_level);
    w.Text("tlp", r.tlp);
    w.TextIf("source", r.source);
    ListIf(w, "tags", r.tags, [](std::string& o, const std::string& t) { canonical::AppendString(o, t); });
    w.Text("body_markdown", r.body_markdown);
    w.Bytes("hero_png", full ? r.hero_png : kNone);
    w.BytesIf("hero_svg", full ? r.hero_svg : kNone);
    if (full) w.TextIf("hero_mode", r.hero_mode);
    w.TextIf("nqql_raw", r.nqql_raw);
    w.BytesIf("ast_svg", full ? r.ast_svg : kNone);
    ListIf(w, "chip_breadcrumb", full ? r.chip_breadcrumb : kNoChips, [](std::string& o, const ChipStep& c) {
      ObjectWriter cw(o);
      cw.Text("label", c.label);
      cw.Text("kind", c.kind);
    });
    ListIf(w, "nodes", r.nodes, AppendNode);
    ListIf(w, "edges", r.edges, AppendEdge);
    w.Text("org_display_name", r.org_display_name);
    w.TextIf("org_logo_url", r.org_logo_url);
  }
  return out;
}

const Error& ErrBackendNotWired() {
  static const Error e = NewError(ErrorKind::kUnavailable, "sharedinsightsvc: publish backend not yet wired (Phase 4)");
  return e;
}

// Trailing slashes of the base are dropped first: "base//" with "org" and "report" gives
// "base/shared-insights/org/report/". The slugs go in unescaped, so they must already be fit for a
// path.
std::string PublicURL(std::string_view base_url, std::string_view org_slug, std::string_view insight_slug) {
  std::string out(base_url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += "/shared-insights/";
  out += org_slug;
  out += '/';
  out += insight_slug;
  out += '/';
  return out;
}

Result<PublishResponse> NoopClient::Publish(const Context&, const PublishRequest& r) const {
  return PublishResponse{"noop-" + r.org_slug + "-" + r.insight_slug, PublicURL(base_url_, r.org_slug, r.insight_slug)};
}

Error NoopClient::Revoke(const Context&, const RevokeRequest&) const { return Error(); }

// Answers "deployed" for whatever job id it is given, with the detail, url and time left empty.
Result<JobStatus> NoopClient::Status(const Context&, std::string_view job_id) const {
  JobStatus s;
  s.job_id = std::string(job_id);
  s.state = "deployed";
  return s;
}

// base_url_ is declared before client_ and so is initialised first; the client has to read the
// member because the parameter has been moved from.
ClientInForce::ClientInForce(std::string base_url)
    : base_url_(std::move(base_url)), client_(std::make_shared<NoopClient>(base_url_)) {}

// The pointer is copied under the lock, so the caller's client stays alive after a later Set.
std::shared_ptr<const Client> ClientInForce::Get() const {
  ReaderLock lk(mu_);
  return client_;
}

void ClientInForce::Set(std::shared_ptr<const Client> c) {
  WriterLock lk(mu_);
  client_ = std::move(c);
}

}  // namespace nq::sharedinsightsvc
