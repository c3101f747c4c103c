/*
 * Formats whole lines and emits them through two sinks, one for standard error and one that only
 * BareStdout writes to. Levelled messages are held against one shared threshold, then given time,
 * source position and tag; Print and the bare forms skip the threshold. WriteFatal skips it too
 * and ends the process, emitting its line before the loggers are closed.
 */
#include "core/linelog.h"

#include "core/linesink.h"
#include "core/logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace nq::linelog {
namespace {

// Threads may read the level while another sets it. It guards no other data, so GetLevel can load
// it relaxed.
std::atomic<int> g_level{static_cast<int>(Level::kDebug)};

LineSink& Sink() {
  static LineSink s(2);
  return s;
}

LineSink& StdoutSink() {
  static LineSink s(1);
  return s;
}

// The local date and time to the second, "2024/03/05 14:07:09".
std::string DateTime(time_t sec) {
  tm local{};
  localtime_r(&sec, &local);
  char date[32];
  size_t n = std::strftime(date, sizeof date, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(date, n);
}

std::string WholeLine(std::string line) {
  // The empty test comes first because back() needs at least one character; an empty text becomes
  // a lone line feed.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

const char* Tag(Level l) {
  switch (l) {
    case Level::kDebug: return "[DEBUG]";
    case Level::kInfo: return "[INFO]";
    case Level::kWarn: return "[WARN]";
    case Level::kError: return "[ERROR]";
    case Level::kFatal: return "[FATAL]";
  }
  return "[INFO]";
}

std::string Format(Level l, std::string_view msg, const std::source_location& loc) {
  timespec ts{};
  // Seconds and microseconds come from one clock reading, so they cannot disagree at a second's
  // turn; 123456789 ns is cut to 123456.
  clock_gettime(CLOCK_REALTIME, &ts);
  std::string_view file = loc.file_name();
  // Keeps what follows the last slash, so src/core/serve.cc shows as serve.cc; a name without a
  // slash stays whole.
  if (size_t s = file.rfind('/'); s != std::string_view::npos) file = file.substr(s + 1);
  return WholeLine(
      fmt::format("{}.{:06d} {}:{}: {} {}", DateTime(ts.tv_sec), ts.tv_nsec / 1000, file, loc.line(), Tag(l), msg));
}

}  // namespace

void SetLevel(Level l) { g_level.store(static_cast<int>(l)); }
Level GetLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

void SetWriter(std::function<void(std::string_view)> w) { Sink().SetWriter(std::move(w)); }
void SetStdoutWriter(std::function<void(std::string_view)> w) { StdoutSink().SetWriter(std::move(w)); }

void Print(std::string_view text) {
  Sink().Emit(WholeLine(fmt::format("{} {}", DateTime(std::time(nullptr)), text)));
}
void Bare(std::string_view text) { Sink().Emit(WholeLine(std::string(text))); }
void BareStdout(std::string_view text) { StdoutSink().Emit(WholeLine(std::string(text))); }

void Write(Level l, std::string_view msg, const std::source_location& loc) {
  // The header's templates test the level before they format; this test covers direct calls of
  // Write.
  if (l < GetLevel() && l != Level::kFatal) return;
  Sink().Emit(Format(l, msg, loc));
}

void WriteFatal(std::string_view msg, const std::source_location& loc) {
  Sink().Emit(Format(Level::kFatal, msg, loc));
  // Other threads may still run (serve starts its workers before it listens):
  // the process ends without running static destructors under them, once the
  // loggers have written out what they hold.
  logger::CloseOutput();
  // _Exit does not flush stdio buffers, so this has to come before it.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace nq::linelog
