// The key-value logger: plain text lines on standard error,
//   time=2024-03-05T14:07:09.123+01:00 level=WARN msg="blob store: ..." dir=./blobs err="..."
// used by the blob store set-up, the message bus and some workers.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nq::kvlog {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

using KV = std::pair<std::string_view, std::string>;

// Redirects output (tests); standard error when empty.
void SetWriter(std::function<void(std::string_view)> w);

void Log(Level l, std::string_view msg, std::initializer_list<KV> kvs = {});
// The same with fields gathered at run time (a logger carrying fields of its own).
void LogFields(Level l, std::string_view msg, const std::vector<KV>& kvs);
inline void Debug(std::string_view msg, std::initializer_list<KV> kvs = {}) { Log(Level::kDebug, msg, kvs); }
inline void Info(std::string_view msg, std::initializer_list<KV> kvs = {}) { Log(Level::kInfo, msg, kvs); }
inline void Warn(std::string_view msg, std::initializer_list<KV> kvs = {}) { Log(Level::kWarn, msg, kvs); }
inline void Error(std::string_view msg, std::initializer_list<KV> kvs = {}) { Log(Level::kError, msg, kvs); }

// Formats one line (without time) for tests: `level=INFO msg=hello k=v`.
std::string FormatBody(Level l, std::string_view msg, std::initializer_list<KV> kvs);

}  // namespace nq::kvlog
