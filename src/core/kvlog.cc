/*
 * Builds one line of text per call and hands it to a single sink shared by the whole process. Log
 * and LogFields drop levels below info, then put the time in front of a body built by the same
 * template that FormatBody uses. Values are quoted where they would blur the key=value form, while
 * keys are written as they come.
 */
#include "core/kvlog.h"

#include "core/error.h"

#include "core/linesink.h"

#include <ctime>

namespace nq::kvlog {
namespace {

// Made on first use, so a line can be logged while other statics are still being constructed.
LineSink& Sink() {
  static LineSink s(2);
  return s;
}

const char* Name(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

bool NeedsQuote(std::string_view v) {
  if (v.empty()) return true;
  // Read as unsigned: as negative chars, UTF-8 bytes would pass c <= ' ' and force quotes.
  for (unsigned char c : v) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuote(v)) {
    out += Quote(v);
  } else {
    out += v;
  }
}

std::string TimeText() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  long off = local.tm_gmtoff;
  std::string zone = "Z";
  if (off != 0) {
    // The sign is split off before dividing: an offset of -12600 seconds gives 3 and 30, written
    // -03:30.
    long a = off < 0 ? -off : off;
    zone = fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  // The division cuts rather than rounds, so 999999999 ns gives 999 and never a fourth digit.
  return fmt::format("{}.{:03d}{}", std::string_view(buf, n), ts.tv_nsec / 1000000, zone);
}

}  // namespace

void SetWriter(std::function<void(std::string_view)> w) { Sink().SetWriter(std::move(w)); }

namespace {
// Takes the initializer_list of Log and the vector of LogFields alike; fields keep their order,
// repeated keys included.
template <class Range>
std::string Body(Level l, std::string_view msg, const Range& kvs) {
  std::string out = "level=";
  out += Name(l);
  out += " msg=";
  AppendValue(out, msg);
  for (const auto& [k, v] : kvs) {
    out += ' ';
    out += k;
    out += '=';
    AppendValue(out, v);
  }
  return out;
}
}  // namespace

std::string FormatBody(Level l, std::string_view msg, std::initializer_list<KV> kvs) { return Body(l, msg, kvs); }

void Log(Level l, std::string_view msg, std::initializer_list<KV> kvs) {
  if (l < Level::kInfo) return;
  Sink().Emit("time=" + TimeText() + " " + Body(l, msg, kvs) + "\n");
}

void LogFields(Level l, std::string_view msg, const std::vector<KV>& kvs) {
  if (l < Level::kInfo) return;
  Sink().Emit("time=" + TimeText() + " " + Body(l, msg, kvs) + "\n");
}

}  // namespace nq::kvlog
