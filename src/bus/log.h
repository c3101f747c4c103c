// The bus's structured logger: key-value lines on standard error (kvlog),
// each carrying the fields the logger was made with.
#pragma once

#include "core/error.h"
#include "core/kvlog.h"

#include <string>
#include <utility>
#include <vector>

namespace nq::bus {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A value type: the fields sit in the logger itself, so a logger derived through With shares
// nothing with the one it came from.
class Logger {
 public:
  Logger() = default;
  explicit Logger(Fields fields) : fields_(std::move(fields)) {}

  // The new fields go after the old ones and nothing is merged: a logger with topic=a that is
  // given topic=b carries both pairs, in that order.
  Logger With(const Fields& more) const {
    Fields f = fields_;
    f.insert(f.end(), more.begin(), more.end());
    return Logger(std::move(f));
  }
  // The logger's own fields come first, then those of the call; a key present in both is passed on
  // twice.
  void Log(kvlog::Level l, std::string_view msg, const Fields& fields = {}) const {
    std::vector<kvlog::KV> kvs;
    kvs.reserve(fields_.size() + fields.size());
    for (const auto& [k, v] : fields_) kvs.emplace_back(k, v);
    for (const auto& [k, v] : fields) kvs.emplace_back(k, v);
    kvlog::LogFields(l, msg, kvs);
  }
  void Debug(std::string_view msg, const Fields& f = {}) const { Log(kvlog::Level::kDebug, msg, f); }
  void Info(std::string_view msg, const Fields& f = {}) const { Log(kvlog::Level::kInfo, msg, f); }
  void Warn(std::string_view msg, const Fields& f = {}) const { Log(kvlog::Level::kWarn, msg, f); }
  void Error(std::string_view msg, const Fields& f = {}) const { Log(kvlog::Level::kError, msg, f); }

 private:
  Fields fields_;
};

// What the SQL message router writes its own lines to.
class busLogAdapter {
 public:
  explicit busLogAdapter(Logger l) : l_(std::move(l)) {}
  // The type is written nq::Error because plain Error names this method inside the class. The
  // error's text goes last, under "err", after the caller's fields.
  void Error(std::string_view msg, const nq::Error& err, const Fields& fields = {}) const {
    Fields f = fields;
    f.emplace_back("err", err.Message());
    l_.Error(msg, f);
  }
  void Info(std::string_view msg, const Fields& fields = {}) const { l_.Info(msg, fields); }
  void Debug(std::string_view msg, const Fields& fields = {}) const { l_.Debug(msg, fields); }
  // Trace lines are written at the debug level, so the level alone does not tell them from Debug
  // lines.
  void Trace(std::string_view msg, const Fields& fields = {}) const { l_.Debug(msg, fields); }
  busLogAdapter With(const Fields& fields) const { return busLogAdapter(l_.With(fields)); }

 private:
  Logger l_;
};

}  // namespace nq::bus
