/*
 * Turns a level, a message and typed fields into one line of text and hands it to the writer in
 * the logger's core. Log is where the other logging methods end: it checks the level, redacts,
 * stamps, encodes and writes, then copies entries of error level and above to the error sink.
 * Loggers are small values sharing a const core and a const field list, so With builds a new list
 * and leaves its parent unchanged. The process logger sits in one slot under a mutex; Init
 * replaces it and bumps a counter, which tells L to renew the calling thread's copy. The level is
 * a separate atomic shared by loggers of whatever core.
 */
#include "core/logger.h"

#include "core/durationtext.h"
#include "core/errorlog.h"
#include "core/jsonwrite.h"
#include "core/linesink.h"
#include "core/mutex.h"
#include "core/time.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>

namespace nq::logger {

// Filled in before a Logger takes it and const from then on, so threads read both members without
// a lock.
struct Logger::Core {
  bool console = false;
  Writer out;
};

namespace {

std::atomic<int8_t> g_level{static_cast<int8_t>(Level::kInfo)};

// Keys are compared whole and with their letter case. The array size must equal the number of
// names: a spare slot would be an empty view and match a field with an empty key.
constexpr std::array<std::string_view, 7> kSecretNames = {
    "password", "token", "api_key", "secret", "session_id", "client_secret", "key_hash"};

void Sanitize(std::vector<Field>& fields) {
  for (auto& f : fields) {
    if (std::find(kSecretNames.begin(), kSecretNames.end(), f.key) != kSecretNames.end()) {
      // The whole field is replaced, so a number or raw JSON under such a key becomes a string
      // too.
      f = String(std::move(f.key), "[REDACTED]");
    }
  }
}

// Built on first use, so a line logged during static initialisation finds it ready; its destructor
// closes it at exit.
LineSink& StdoutSink() {
  static LineSink out(1, true);
  return out;
}

void WriteStdout(std::string_view line) { StdoutSink().Emit(line); }

// Now as a Time in the local zone, and as the ISO 8601 text with milliseconds.
struct Stamp {
  Time time;
  std::string text;
};

// Reads the clock once, so the text and the Time name the same instant.
Stamp Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  long off = local.tm_gmtoff;
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string text(buf, n);
  // Truncates instead of rounding: 999.9 ms stays .999 and needs no carry into the seconds already
  // formatted.
  text += fmt::format(".{:03d}", ts.tv_nsec / 1000000);
  if (off == 0) {
    text += 'Z';
  } else {
    long a = off < 0 ? -off : off;
    // The sign is split off first so that both parts divide a positive number: an offset of -12600
    // s gives 3 and 30, written -0330.
    text += fmt::format("{}{:02d}{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return Stamp{Time::FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), static_cast<int32_t>(off)),
               std::move(text)};
}

void AppendFieldValue(std::string& out, const Field& f, bool duration_as_text) {
  switch (f.kind) {
    case Field::Kind::kString:
      jsonwrite::AppendString(out, f.text);
      break;
    case Field::Kind::kInt:
      out += std::to_string(f.num);
      break;
    case Field::Kind::kBool:
      out += f.num ? "true" : "false";
      break;
    case Field::Kind::kFloat:
      jsonwrite::AppendFloat(out, f.real);
      break;
    case Field::Kind::kDuration:
      if (duration_as_text) {
        jsonwrite::AppendString(out, DurationText(f.num));
      } else {
        // The JSON form carries a duration as a number of seconds: 1500000000 ns becomes 1.5.
        jsonwrite::AppendFloat(out, static_cast<double>(f.num) / 1e9);
      }
      break;
    case Field::Kind::kRawJson:
      // An empty text would leave the key without a value and make the line invalid JSON.
      out += f.text.empty() ? "null" : f.text;
      break;
  }
}

// Context fields come first, then the entry's own. Duplicates are not merged: a key present in
// both is written twice.
void AppendFields(std::string& out, const std::vector<Field>* ctx, const std::vector<Field>& entry,
                  bool duration_as_text, bool leading_comma) {
  // JSON lines already hold members before the fields, so even the first field needs a comma; the
  // console form opens its own brace and must not have one.
  bool first = !leading_comma;
  auto one = [&](const Field& f) {
    if (!first) out += ',';
    first = false;
    jsonwrite::AppendString(out, f.key);
    out += ':';
    AppendFieldValue(out, f, duration_as_text);
  };
  if (ctx) {
    for (const auto& f : *ctx) one(f);
  }
  for (const auto& f : entry) one(f);
}

// Level name and time go in unescaped because they are built from plain characters; caller and
// message may hold quotes and go through AppendString.
std::string EncodeJson(const Stamp& st, Level l, std::string_view caller, std::string_view msg,
                       const std::vector<Field>* ctx, const std::vector<Field>& fields) {
  std::string out = "{\"level\":\"";
  out += LevelName(l);
  out += "\",\"timestamp\":\"";
  out += st.text;
  out += "\",\"caller\":";
  jsonwrite::AppendString(out, caller);
  out += ",\"message\":";
  jsonwrite::AppendString(out, msg);
  AppendFields(out, ctx, fields, false, true);
  out += '}';
  return out;
}

std::string EncodeConsole(const Stamp& st, Level l, std::string_view caller, std::string_view msg,
                          const std::vector<Field>* ctx, const std::vector<Field>& fields) {
  std::string out = st.text;
  out += '\t';
  std::string name(LevelName(l));
  // The lambda takes unsigned char because toupper is undefined for negative char values.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  out += name;
  out += '\t';
  out += caller;
  out += '\t';
  out += msg;
  // An entry without fields ends at its message, with no empty braces.
  if ((ctx && !ctx->empty()) || !fields.empty()) {
    out += "\t{";
    AppendFields(out, ctx, fields, true, false);
    out += '}';
  }
  return out;
}

nq::Mutex& ProcessMu() {
  static nq::Mutex mu;
  return mu;
}
// Bumped by every Init: threads keep a copy of the process logger until it changes.
std::atomic<uint64_t> g_generation{1};
// The first call builds the logger used until Init: JSON to standard output. That happens with
// ProcessMu held, so the initialiser must not call L.
Logger& ProcessSlot() REQUIRES(ProcessMu()) {
  static Logger l = [] {
    auto core = std::make_shared<Logger::Core>();
    core->out = WriteStdout;
    return Logger(core).With({String("service", "nq-backend")});
  }();
  return l;
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kDPanic: return "dpanic";
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
  }
  return "info";
}

std::optional<Level> ParseLevel(std::string_view name) {
  // These are the values from kDebug to kFatal; a level added to the enum needs this range and
  // LevelName extended.
  for (int i = -1; i <= 5; ++i) {
    auto l = static_cast<Level>(i);
    if (LevelName(l) == name) return l;
  }
  return std::nullopt;
}

Field String(std::string key, std::string value) {
  return Field{std::move(key), Field::Kind::kString, std::move(value), 0, 0};
}
Field Int(std::string key, int64_t value) { return Field{std::move(key), Field::Kind::kInt, {}, value, 0}; }
Field Bool(std::string key, bool value) { return Field{std::move(key), Field::Kind::kBool, {}, value ? 1 : 0, 0}; }
Field Float(std::string key, double value) { return Field{std::move(key), Field::Kind::kFloat, {}, 0, value}; }
Field Duration(std::string key, std::chrono::nanoseconds value) {
  return Field{std::move(key), Field::Kind::kDuration, {}, value.count(), 0};
}
Field RawJson(std::string key, std::string json) {
  return Field{std::move(key), Field::Kind::kRawJson, std::move(json), 0, 0};
}
Field Err(const nq::Error& e) { return String("error", e.Message()); }

std::string CallerText(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  size_t last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = file.rfind('/', last - 1);
    file = file.substr(prev == std::string_view::npos ? 0 : prev + 1);
  }
  return fmt::format("{}:{}", file, loc.line());
}

Logger Logger::With(std::vector<Field> fields) const {
  // Redaction of context fields happens here, since Log sanitizes just the fields passed to it.
  Sanitize(fields);
  Logger child(core_);
  auto merged = std::make_shared<std::vector<Field>>();
  if (fields_) *merged = *fields_;
  for (auto& f : fields) merged->push_back(std::move(f));
  child.fields_ = std::move(merged);
  return child;
}

// The qualifier matters: a bare Enabled would find this member and recurse.
bool Logger::Enabled(Level l) const { return logger::Enabled(l); }

bool Enabled(Level l) {
  // Errors pass even when the level is set higher: with kFatal (5) stored, kError (2) is still
  // written. Relaxed order is enough because the level guards no other data.
  return static_cast<int8_t>(l) >= g_level.load(std::memory_order_relaxed) || l >= Level::kError;
}

void Logger::Log(Level l, std::string_view msg, std::vector<Field> fields,
                 std::source_location loc) const {
  if (!core_ || !Enabled(l)) return;
  // Must come before both encodings, so that the writer and the error sink get the redacted
  // fields.
  Sanitize(fields);
  Stamp st = Now();
  std::string caller = CallerText(loc);
  const std::vector<Field>* ctx = fields_.get();
  std::string line = core_->console ? EncodeConsole(st, l, caller, msg, ctx, fields)
                                    : EncodeJson(st, l, caller, msg, ctx, fields);
  // Joined to the line before the write, so the writer gets text and line feed in one call.
  line += '\n';
  core_->out(line);
  if (l >= Level::kError) {
    // The error sink keeps the whole entry as its message once there are fields.
    bool has_fields = (ctx && !ctx->empty()) || !fields.empty();
    // JSON even when the console form went to the writer.
    std::string message = has_fields ? EncodeJson(st, l, caller, msg, ctx, fields) : std::string(msg);
    errorlog::Process()->Record(st.time, std::string(LevelName(l)), message, caller);
  }
}

void Logger::Panic(std::string_view msg, std::vector<Field> fields, std::source_location loc) const {
  Log(Level::kPanic, msg, std::move(fields), loc);
  // Thrown even by a logger without a core, for which Log wrote nothing.
  throw std::runtime_error(std::string(msg));
}

void Logger::Fatal(std::string_view msg, std::vector<Field> fields, std::source_location loc) const {
  Log(Level::kFatal, msg, std::move(fields), loc);
  // std::exit runs static destructors, so the standard output sink is closed and writes out its
  // buffered lines, this one included.
  std::exit(1);
}

Level GetLevel() { return static_cast<Level>(g_level.load()); }
void SetLevel(Level l) { g_level.store(static_cast<int8_t>(l)); }

nq::Error Init(bool test) { return Init(Options{test, std::nullopt, nullptr}); }

nq::Error Init(const Options& opts) {
  Level level = opts.test ? Level::kDebug : Level::kInfo;
  std::string env = opts.log_level.value_or("");
  if (!env.empty()) {
    std::transform(env.begin(), env.end(), env.begin(), [](unsigned char c) { return std::tolower(c); });
    // An unknown name is ignored and keeps the default chosen from opts.test.
    if (auto l = ParseLevel(env)) level = *l;
  }
  SetLevel(level);
  auto core = std::make_shared<Logger::Core>();
  core->console = opts.test;
  core->out = opts.out ? opts.out : Writer(WriteStdout);
  // Built before the lock is taken, which leaves just the replacement under it.
  Logger l = Logger(core).With({String("service", "nq-backend")});
  nq::MutexLock lock(ProcessMu());
  ProcessSlot() = std::move(l);
  // Bumped after the slot is filled and under the same mutex: a thread that sees the new number
  // then waits for the lock and copies the new logger.
  g_generation.fetch_add(1, std::memory_order_release);
  return nq::Error();
}

Logger L() {
  // The counter starts at 1, so a thread's first call finds a difference and fetches the logger.
  thread_local uint64_t seen = 0;
  thread_local Logger copy;
  if (seen != g_generation.load(std::memory_order_acquire)) {
    nq::MutexLock lock(ProcessMu());
    copy = ProcessSlot();
    // Read again under the lock, because another Init may have run since the check above; the
    // mutex gives the ordering, so relaxed is enough.
    seen = g_generation.load(std::memory_order_relaxed);
  }
  return copy;
}

// Closes the shared standard output sink, even when Init installed another writer.
void CloseOutput() { StdoutSink().Close(); }

Logger WithRequestID(std::string_view request_id) {
  Logger l = L();
  if (request_id.empty()) return l;
  return l.With({String("request_id", std::string(request_id))});
}

Logger FromCtx(const Context& request_ctx) {
  // A null pointer becomes an empty id, for which WithRequestID returns the bare logger.
  const std::string* id = request_ctx.Value(kRequestIDKey);
  return WithRequestID(id ? std::string_view(*id) : std::string_view());
}

}  // namespace nq::logger
