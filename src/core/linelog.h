// The plain line logger: every "[tag] text" line of the process that is neither
// a structured entry (logger.h) nor a key-value line (kvlog.h). One form per
// kind of line, all times in the local zone:
// - levelled (Debug ... Fatal): start-up and worker messages on standard error
//   with date, time to the microsecond, source file and line and a level tag,
//     2024/03/05 14:07:09.123456 serve.cc:88: [WARN] [!] env: failed to apply ...
//   Fatal writes the message and ends the process with exit code 1;
// - stamped (Print): date and time to the second, no level tag, on standard
//   error (the sync workers' "[tlpwhite]" and "[schemacatalog]" lines),
//     2024/03/05 14:07:09 [tlpwhite] sync tick: ingested=2 skipped_invalid_sig=1
// - bare (Bare, BareStdout): the text alone on standard error or on standard
//   output, for the few lines that carry no stamp.
// Each call writes one whole line (a line feed is added when missing).
#pragma once

#include <fmt/format.h>

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace nq::linelog {

enum class Level : int { kDebug = 0, kInfo, kWarn, kError, kFatal };

// Messages below `l` are dropped (fatal always writes). Default: debug.
void SetLevel(Level l);
Level GetLevel();
// Redirects output (tests); standard error when empty.
void SetWriter(std::function<void(std::string_view)> w);
// Redirects the lines of BareStdout (tests); standard output when empty.
void SetStdoutWriter(std::function<void(std::string_view)> w);

// "2024/03/05 14:07:09 text" on standard error, whatever the level.
void Print(std::string_view text);
// `text` alone on standard error, whatever the level.
void Bare(std::string_view text);
// `text` alone on standard output, whatever the level.
void BareStdout(std::string_view text);

void Write(Level l, std::string_view msg, const std::source_location& loc);
[[noreturn]] void WriteFatal(std::string_view msg, const std::source_location& loc);

// A format string that also records where it was written.
template <class... A>
struct Fmt {
  fmt::format_string<A...> f;
  std::source_location loc;
  template <class S>
  consteval Fmt(const S& s, std::source_location l = std::source_location::current())  // NOLINT
      : f(s), loc(l) {}
};

template <class... A>
void Debug(Fmt<std::type_identity_t<A>...> f, A&&... a) {
  if (GetLevel() <= Level::kDebug) Write(Level::kDebug, fmt::format(f.f, std::forward<A>(a)...), f.loc);
}
template <class... A>
void Info(Fmt<std::type_identity_t<A>...> f, A&&... a) {
  if (GetLevel() <= Level::kInfo) Write(Level::kInfo, fmt::format(f.f, std::forward<A>(a)...), f.loc);
}
template <class... A>
void Warn(Fmt<std::type_identity_t<A>...> f, A&&... a) {
  if (GetLevel() <= Level::kWarn) Write(Level::kWarn, fmt::format(f.f, std::forward<A>(a)...), f.loc);
}
template <class... A>
void Error(Fmt<std::type_identity_t<A>...> f, A&&... a) {
  if (GetLevel() <= Level::kError) Write(Level::kError, fmt::format(f.f, std::forward<A>(a)...), f.loc);
}
template <class... A>
[[noreturn]] void Fatal(Fmt<std::type_identity_t<A>...> f, A&&... a) {
  WriteFatal(fmt::format(f.f, std::forward<A>(a)...), f.loc);
}

}  // namespace nq::linelog
