/*
 * Sends events to the endpoint named by a DSN from one worker thread per client. A Hub stamps its
 * level, tags and contexts on an event and passes it to Client::Capture, which encodes it on the
 * calling thread and queues the text; Run then takes envelopes off the queue one at a time. The
 * queue, busy_ and closed_ are shared under mu_, and cv_ signals both new work and finished work.
 * The process client sits in an atomic shared pointer with a flag beside it, so Init and Close can
 * swap it while hubs handed out earlier keep the old one alive.
 */
#include "core/sentry.h"

#include "core/json.h"
#include "core/time.h"
#include "core/url.h"
#include "core/uuid.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <tuple>

namespace nq::sentry {

namespace {

constexpr std::string_view kSdkName = "nqdb.native";
constexpr std::string_view kSdkVersion = "1.0.0";

std::string Trim(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

std::string HostName() {
  // Zero-filled, with the last byte held back from gethostname, so the name stays terminated even
  // if a long one is cut off.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string NewEventID() {
  std::string id = Uuid::New().String();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

}  // namespace

Result<Dsn> ParseDsn(std::string_view dsn) {
  auto u = url::Parse(dsn);
  if (!u.ok()) return Wrap(u.error(), "invalid URL: ");
  if (u->scheme.empty() || u->host.empty()) return NewError("DSN must include scheme + host");
  // Without a colon find gives npos and substr keeps the whole userinfo; with one, the part after
  // it is ignored.
  std::string user = u->userinfo.substr(0, u->userinfo.find(':'));
  std::string key;
  if (!url::Unescape(user, &key)) key = user;
  if (key.empty()) {
    return Errorf("DSN must include public key ({}://<public-key>@{}{})", u->scheme, u->host, u->raw_path);
  }
  // Trimming both ends keeps a trailing slash from yielding an empty project. The path "/sub/42/"
  // becomes "sub/42", so the project is "42", the prefix "sub" and the endpoint path
  // "/sub/api/42/envelope/".
  std::string path = Trim(u->path, '/');
  if (path.empty()) return NewError("DSN must include project ID in path");
  std::size_t slash = path.rfind('/');
  std::string project = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash);
  Dsn d;
  d.envelope_url = u->scheme + "://" + u->host + "/";
  if (!prefix.empty()) d.envelope_url += prefix + "/";
  d.envelope_url += "api/" + project + "/envelope/";
  d.public_key = key;
  return d;
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarning: return "warning";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
  }
  return "info";
}

Level ToLevel(std::string_view name) {
  // The match is case-sensitive: "Error" falls through to info.
  if (name == "debug") return Level::kDebug;
  if (name == "warning") return Level::kWarning;
  if (name == "error") return Level::kError;
  if (name == "fatal") return Level::kFatal;
  return Level::kInfo;
}

std::string AuthHeader(const Options& o, std::string_view public_key) {
  return fmt::format("Sentry sentry_version=7, sentry_client={}/{}, sentry_key={}", kSdkName, kSdkVersion,
                     public_key);
}

std::string EncodeEnvelope(const Options& o, const Event& e, std::string_view event_id) {
  std::string now = Time::Now().UTC().RFC3339();
  nlohmann::json sdk = {{"name", kSdkName}, {"version", kSdkVersion}};
  nlohmann::json ev = nlohmann::json::object();
  ev["event_id"] = event_id;
  ev["timestamp"] = now;
  ev["platform"] = "native";
  ev["level"] = LevelName(e.level);
  ev["sdk"] = sdk;
  if (!o.environment.empty()) ev["environment"] = o.environment;
  if (!o.release.empty()) ev["release"] = o.release;
  if (std::string host = HostName(); !host.empty()) ev["server_name"] = host;
  if (!e.message.empty()) ev["message"] = {{"formatted", e.message}};
  if (!e.exception_type.empty() || !e.exception_value.empty()) {
    ev["exception"] = {{"values", nlohmann::json::array({{{"type", e.exception_type}, {"value", e.exception_value}}})}};
  }
  if (!e.tags.empty()) ev["tags"] = e.tags;
  if (!e.contexts.empty()) {
    nlohmann::json ctx = nlohmann::json::object();
    for (const auto& [name, text] : e.contexts) {
      // Parses with exceptions off. Malformed text comes back as a discarded value and is replaced
      // by an empty object, so one bad context doesn't cost the whole event.
      ctx[name] = nlohmann::json::parse(text, nullptr, false);
      if (ctx[name].is_discarded()) ctx[name] = nlohmann::json::object();
    }
    ev["contexts"] = std::move(ctx);
  }
  // Dumped before the item header is built, because that header states the payload's length in
  // bytes.
  std::string payload = DumpJson(ev);
  nlohmann::json head = {{"event_id", event_id}, {"sent_at", now}, {"dsn", o.dsn}, {"sdk", sdk}};
  nlohmann::json item = {{"type", "event"}, {"length", payload.size()}};
  return DumpJson(head) + "\n" + DumpJson(item) + "\n" + payload + "\n";
}

// ---- Client ----

Result<std::shared_ptr<Client>> Client::New(Options o) {
  auto d = ParseDsn(o.dsn);
  if (!d.ok()) return d.error();
  // With a size of 0 the test in Capture would hold even for an empty queue and drop every event.
  if (o.queue_size == 0) o.queue_size = 1;
  std::shared_ptr<Client> c(new Client(std::move(o), std::move(d).value()));
  // Started once the constructor is done, so Run finds the context and transport in place. It
  // captures a raw pointer because a shared one would keep the client alive for as long as the
  // thread runs; the destructor's Close joins the thread before the members go.
  c->worker_ = std::thread([raw = c.get()] { raw->Run(); });
  return c;
}

Client::Client(Options o, Dsn d) : opts_(std::move(o)), dsn_(std::move(d)) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  if (!opts_.transport) {
    auto timeout = opts_.send_timeout;
    opts_.transport = [timeout](const Context& ctx, const std::string& url, const HeaderList& headers,
                                const std::string& body) -> Error {
      auto r = HttpPost(ctx, url, headers, body, timeout);
      if (!r.ok()) return r.error();
      if (r->status < 200 || r->status > 299) return Errorf("envelope rejected with status {}", r->status);
      return Error();
    };
  }
}

Client::~Client() { Close(); }

std::string Client::Capture(const Event& e) {
  std::string id = NewEventID();
  // Encoded before the lock is taken, so JSON work holds up neither the worker nor other callers.
  std::string envelope = EncodeEnvelope(opts_, e, id);
  {
    nq::MutexLock lk(mu_);
    // Counts waiting envelopes only, as Run has already popped the one being sent: a size of 1
    // allows one in flight plus one queued.
    if (closed_ || queue_.size() >= opts_.queue_size) {
      ++dropped_;
      return {};
    }
    queue_.push_back(std::move(envelope));
    ++busy_;
  }
  // Flush callers wait on the same cv_ as the worker, so notify_one could wake one of them and
  // leave the worker asleep.
  cv_.notify_all();
  return id;
}

void Client::Run() {
  HeaderList headers = {{"Content-Type", "application/x-sentry-envelope"},
                        {"X-Sentry-Auth", AuthHeader(opts_, dsn_.public_key)},
                        {"User-Agent", fmt::format("{}/{}", kSdkName, kSdkVersion)}};
  nq::MutexLock lk(mu_);
  for (;;) {
    cv_.wait(lk.native(), [&]() REQUIRES(mu_) { return closed_ || !queue_.empty(); });
    if (closed_) return;
    std::string body = std::move(queue_.front());
    queue_.pop_front();
    // The send runs unlocked so Capture, Flush and Close don't wait for the network. The options,
    // DSN and context it reads aren't changed after construction.
    lk.Unlock();
    Error err;
    // An exception leaving the thread function would terminate the process, so it is counted as a
    // failed send instead.
    try {
      err = opts_.transport(ctx_, dsn_.envelope_url, headers, body);
    } catch (const std::exception& e) {
      err = NewError(e.what());
    }
    lk.Lock();
    if (err) ++dropped_;
    --busy_;
    cv_.notify_all();
  }
}

bool Client::Flush(std::chrono::milliseconds timeout) {
  nq::MutexLock lk(mu_);
  // closed_ also ends the wait, but the final busy_ test still gives false if a send was in flight
  // at that moment. Failed sends lower busy_ too, so true doesn't mean delivered.
  return cv_.wait_for(lk.native(), timeout, [&]() REQUIRES(mu_) { return busy_ == 0 || closed_; }) && busy_ == 0;
}

void Client::Close() {
  {
    nq::MutexLock lk(mu_);
    if (closed_) return;
    closed_ = true;
    dropped_ += queue_.size();
    // Leaves just the send in flight: with three queued and one being sent, busy_ goes from 4 to 1
    // and dropped_ rises by 3.
    busy_ -= queue_.size();
    queue_.clear();
  }
  // Cancelling and joining happen outside the lock, since Run needs mu_ to finish its round and
  // see closed_.
  cancel_();
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// ---- Hub ----

std::string Hub::Capture(Event e, Level fallback) {
  if (!client_) return {};
  // The hub's scope replaces whatever level, tags and contexts the event carried; the fallback
  // applies only when SetLevel wasn't called.
  e.level = level_.value_or(fallback);
  e.tags = tags_;
  e.contexts = contexts_;
  return client_->Capture(e);
}

std::string Hub::CaptureError(const Error& err) {
  if (!err) return {};
  Event e;
  e.exception_type = err.get()->TypeName();
  e.exception_value = err.Message();
  return Capture(std::move(e), Level::kError);
}

std::string Hub::CaptureMessage(std::string_view message) {
  Event e;
  e.message = std::string(message);
  return Capture(std::move(e), Level::kInfo);
}

// ---- the process client ----

namespace {
std::atomic<std::shared_ptr<Client>>& Process() {
  static std::atomic<std::shared_ptr<Client>> c;
  return c;
}
// Whether Process() holds a client, asked on every request: reading the
// shared pointer itself takes its lock and touches its count from every thread.
std::atomic<bool>& Active() {
  static std::atomic<bool> on{false};
  return on;
}
}  // namespace

Error Init(std::string_view dsn, std::string_view environment, std::string_view release) {
  if (dsn.empty()) return Error();
  Options o;
  o.dsn = std::string(dsn);
  o.environment = std::string(environment);
  o.release = std::string(release);
  return Init(std::move(o));
}

Error Init(Options o) {
  if (o.dsn.empty()) return Error();
  auto c = Client::New(std::move(o));
  if (!c.ok()) return c.error();
  // The new client is in place before the old one is closed, so new hubs needn't wait for the old
  // worker to stop. If New fails, the earlier client stays.
  auto old = Process().exchange(std::move(c).value());
  Active().store(true, std::memory_order_release);
  if (old) old->Close();
  return Error();
}

bool Enabled() { return Active().load(std::memory_order_acquire); }

// The hub shares ownership, so it stays usable after Close or a second Init; captures on the
// closed client return "" and count as dropped.
Hub CloneHub() { return Hub(Process().load()); }

void CaptureMessage(std::string_view level, std::string_view message, const std::map<std::string, std::string>& tags) {
  Hub h = CloneHub();
  if (!h.Enabled()) return;
  h.SetLevel(ToLevel(level));
  for (const auto& [k, v] : tags) h.SetTag(k, v);
  h.CaptureMessage(message);
}

bool Flush(std::chrono::milliseconds timeout) {
  auto c = Process().load();
  return !c || c->Flush(timeout);
}

void Close() {
  // Cleared before the pointer goes. A caller that saw true just before then gets a hub with no
  // client, whose captures do nothing.
  Active().store(false, std::memory_order_release);
  auto c = Process().exchange(nullptr);
  if (c) c->Close();
}

}  // namespace nq::sentry
