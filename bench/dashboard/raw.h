// One hand-written connection to a benchmark database (sqlite3 or libpq):
// statements with "?" placeholders and text arguments, rows handed over as
// texts (null as an empty optional).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nq::bench {

using RawRow = std::vector<std::optional<std::string>>;

class Raw {
 public:
  virtual ~Raw() = default;
  virtual bool postgres() const = 0;
  virtual void Exec(const std::string& sql) = 0;
  virtual void Query(const std::string& sql, const std::vector<std::string>& args,
                     const std::function<void(const RawRow&)>& each) = 0;
  // A flag as the dialect writes it in SQL text.
  std::string Bool(bool v) const { return postgres() ? (v ? "true" : "false") : (v ? "1" : "0"); }
};

std::unique_ptr<Raw> OpenRawSqlite(const std::string& path);
std::unique_ptr<Raw> OpenRawPostgres(const std::string& conninfo);

[[noreturn]] void Die(const std::string& what);

}  // namespace nq::bench
