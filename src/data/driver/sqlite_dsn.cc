#include "data/driver/sqlite_dsn.h"

#include "core/strings.h"
#include "core/url.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace nq::data::driver {

namespace {

// Percent escapes decoded; a malformed one leaves the text as it is.
std::string PercentDecode(std::string_view s) {
  std::string out;
  return url::Unescape(s, &out) ? out : std::string(s);
}

Error ApplyDriverParam(const std::string& key, const std::string& value, SqliteDsn& out) {
  if (key == "_busy_timeout") {
    int ms = -1;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (ec != std::errc() || end != value.data() + value.size() || ms < 0) {
      return Errorf("sqlite3: invalid _busy_timeout {}", Quote(value));
    }
    out.busy_timeout_ms = ms;
  } else if (key == "_journal_mode") {
    static const char* const kModes[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"};
    std::string mode = strings::Upper(value);
    if (std::find(std::begin(kModes), std::end(kModes), mode) == std::end(kModes)) {
      return Errorf("sqlite3: invalid _journal_mode {}", Quote(value));
    }
    out.journal_mode = mode;
  }
  // "_fk" / "_foreign_keys": foreign keys are on regardless. Other "_"
  // parameters are ours too and mean nothing to SQLite.
  return Error();
}

}  // namespace

Result<SqliteDsn> ParseSqliteDsn(const std::string& dsn) {
  SqliteDsn out;
  bool uri = dsn.rfind("file:", 0) == 0;
  size_t q = dsn.find('?');
  std::string path = dsn.substr(0, q);
  std::string query = q == std::string::npos ? std::string() : dsn.substr(q + 1);
  if (size_t hash = query.find('#'); uri && hash != std::string::npos) query.resize(hash);

  std::vector<std::string> kept;
  bool journal_given = false;
  size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    size_t amp = query.find('&', start);
    std::string_view part(query.data() + start, (amp == std::string::npos ? query.size() : amp) - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string key = PercentDecode(part.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : PercentDecode(part.substr(eq + 1));
      if (!key.empty() && key[0] == '_') {
        if (Error e = ApplyDriverParam(key, value, out)) return e;
        journal_given = journal_given || key == "_journal_mode";
      } else {
        if (key == "mode" && value == "memory") out.memory = true;
        if (key == "cache" && value == "shared") out.shared_cache = true;
        kept.emplace_back(part);
      }
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }

  if (uri) {
    std::string_view p = std::string_view(path).substr(5);
    if (p == ":memory:" || p.empty()) out.memory = true;
    if (!out.memory && out.shared_cache) {
      // A database file is opened with a cache per connection: a shared cache
      // serialises every statement of every connection on one lock, whereas in
      // WAL mode each reader works on its own snapshot beside the writer (the
      // write gate still lets one writer in at a time).
      std::erase(kept, "cache=shared");
      out.shared_cache = false;
    }
    out.filename = path;
    for (size_t i = 0; i < kept.size(); ++i) {
      out.filename += i == 0 ? '?' : '&';
      out.filename += kept[i];
    }
  } else {
    // A plain path takes no SQLite parameters; only the driver's count.
    out.memory = path == ":memory:" || path.empty();
    out.shared_cache = false;
    out.filename = path;
  }
  if (!journal_given && !out.memory) out.journal_mode = "WAL";
  return out;
}

}  // namespace nq::data::driver
