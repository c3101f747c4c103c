// The process structured logger: one JSON object per line on standard output
// (a tab-separated console form under --test), every entry carrying
// service="nq-backend". Fields named like secrets are replaced by "[REDACTED]"
// before any output sees them, and entries at error level or above are also
// copied into the error sink (ring and error file, see errorlog.h).
#pragma once

#include "core/context.h"
#include "core/error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace nq::logger {

enum class Level : int8_t { kDebug = -1, kInfo = 0, kWarn, kError, kDPanic, kPanic, kFatal };

// "debug", "info", "warn", "error", "dpanic", "panic", "fatal".
std::string_view LevelName(Level l);
// The level named exactly (lower case) by `name`.
std::optional<Level> ParseLevel(std::string_view name);

struct Field {
  enum class Kind : uint8_t { kString, kInt, kBool, kFloat, kDuration, kRawJson };
  std::string key;
  Kind kind = Kind::kString;
  std::string text;  // string value, or raw JSON
  int64_t num = 0;   // integer, boolean (0/1) or nanoseconds
  double real = 0;
};

Field String(std::string key, std::string value);
Field Int(std::string key, int64_t value);
Field Bool(std::string key, bool value);
Field Float(std::string key, double value);
Field Duration(std::string key, std::chrono::nanoseconds value);
// A value already encoded as JSON (object, array, number...).
Field RawJson(std::string key, std::string json);
// The error's text under "error".
Field Err(const Error& e);

// Receives each encoded line, line feed included.
using Writer = std::function<void(std::string_view line)>;

class Logger {
 public:
  struct Core;
  Logger() = default;  // writes nowhere
  explicit Logger(std::shared_ptr<const Core> core) : core_(std::move(core)) {}

  // A child logger that adds `fields` to every entry.
  Logger With(std::vector<Field> fields) const;

  // Whether an entry of this level is written: the shared level admits it, or
  // it is at error level or above.
  bool Enabled(Level l) const;

  void Log(Level l, std::string_view msg, std::vector<Field> fields = {},
           std::source_location loc = std::source_location::current()) const;
  void Debug(std::string_view msg, std::vector<Field> fields = {},
             std::source_location loc = std::source_location::current()) const {
    Log(Level::kDebug, msg, std::move(fields), loc);
  }
  void Info(std::string_view msg, std::vector<Field> fields = {},
            std::source_location loc = std::source_location::current()) const {
    Log(Level::kInfo, msg, std::move(fields), loc);
  }
  void Warn(std::string_view msg, std::vector<Field> fields = {},
            std::source_location loc = std::source_location::current()) const {
    Log(Level::kWarn, msg, std::move(fields), loc);
  }
  void Error(std::string_view msg, std::vector<Field> fields = {},
             std::source_location loc = std::source_location::current()) const {
    Log(Level::kError, msg, std::move(fields), loc);
  }
  // Writes, then throws std::runtime_error with the message.
  [[noreturn]] void Panic(std::string_view msg, std::vector<Field> fields = {},
                          std::source_location loc = std::source_location::current()) const;
  // Writes, then ends the process with exit code 1.
  [[noreturn]] void Fatal(std::string_view msg, std::vector<Field> fields = {},
                          std::source_location loc = std::source_location::current()) const;

 private:
  std::shared_ptr<const Core> core_;
  std::shared_ptr<const std::vector<Field>> fields_;
};

// The shared level of the process logger.
Level GetLevel();
// Whether the process logger writes entries of level `l` (cheap; no lock).
bool Enabled(Level l);
void SetLevel(Level l);

struct Options {
  bool test = false;
  // The value of LOG_LEVEL (read with the serve options); none when absent.
  std::optional<std::string> log_level;
  // Standard output when empty.
  Writer out;
};

// Builds and installs the process logger: debug under test, otherwise info;
// a LOG_LEVEL naming a level (any letter case) replaces that. Never fails.
nq::Error Init(bool test);
nq::Error Init(const Options& opts);

// The process logger (an info-level JSON logger on standard output until Init).
Logger L();

// Writes out the entries buffered for standard output and joins the thread that
// writes them; later entries are written at once. For the end of the process.
void CloseOutput();

// The process logger with request_id set, or the bare process logger for an
// empty id.
Logger WithRequestID(std::string_view request_id);

// The request local holding the request id (set by the request-id middleware).
inline const ContextKey<std::string> kRequestIDKey{"requestid"};

// The request-scoped logger: the process logger with request_id taken from the
// request's context, or the bare process logger without one.
Logger FromCtx(const Context& request_ctx);

// "dir/file.cc:123" from a source location.
std::string CallerText(const std::source_location& loc);

}  // namespace nq::logger
