// Captures the lines a logging client writes, to check the statements sent.
#pragma once

#include "data/client.h"
#include "data/driver/driver.h"

#include <memory>
#include <string>
#include <vector>

namespace nq::data::testing {

class SqlLog {
 public:
  LogFunc Func() const {
    auto l = lines_;
    return [l](const std::string& line) { l->push_back(line); };
  }
  // A logging client over `base`'s driver (with its own hook registry).
  Client Over(const Client& base) const {
    return Client::New({WithDriver(base.config().driver), WithLog(Func()), WithDebug()});
  }
  const std::vector<std::string>& lines() const { return *lines_; }
  void Clear() { lines_->clear(); }
  // The statements (lines that carry a query), in order.
  std::vector<std::string> Statements() const {
    std::vector<std::string> out;
    for (const auto& l : *lines_)
      if (l.find("query=") != std::string::npos) out.push_back(l);
    return out;
  }
  std::string Last() const { return lines_->empty() ? "" : lines_->back(); }

 private:
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

inline bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A client over the same database (and hooks) whose statements are counted.
inline Client Counting(const Client& base, int& statements) {
  Config c = base.config();
  c.driver = driver::NewLoggingDriver(c.driver, [&statements](const std::string& line) {
    if (line.find("query=") != std::string::npos) ++statements;
  });
  return Client(c);
}

}  // namespace nq::data::testing
