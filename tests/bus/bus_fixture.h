// A bus database of its own per test (a fresh database on the PostgreSQL
// server of NQ_TEST_PG_DSN), beside the migrated local database of the data
// tests (SQLite or PostgreSQL); and a capture of the key-value log lines.
#pragma once

#include "../data/data_fixture.h"
#include "bus/router.h"
#include "core/kvlog.h"
#include "core/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nq::bus::testing {

// The log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    kvlog::SetWriter([this](std::string_view line) {
      nq::MutexLock l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    kvlog::SetWriter({});
    if (::testing::Test::HasFailure()) {
      nq::MutexLock l(mu_);
      for (const auto& line : lines_) std::fprintf(stderr, "%s", line.c_str());
    }
  }
  // The lines holding every one of `parts`.
  std::vector<std::string> With(std::initializer_list<std::string_view> parts) const {
    nq::MutexLock l(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      bool all = true;
      for (auto p : parts) all = all && line.find(p) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }

 private:
  mutable nq::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Replaces dbname= of a connection string.
inline std::string WithDatabase(std::string dsn, const std::string& db) {
  auto at = dsn.find("dbname=");
  if (at == std::string::npos) return dsn + " dbname=" + db;
  auto end = dsn.find(' ', at);
  return dsn.replace(at, end == std::string::npos ? std::string::npos : end - at, "dbname=" + db);
}

// A bus database for one test, dropped at the end.
class BusDatabase {
 public:
  bool Create() {
    const char* dsn = data::testing::PgDsn();
    if (!dsn) return false;
    name_ = "bus_" + data::testing::UniqueName();
    admin_ = data::driver::Open("postgres", dsn).value();
    if (!admin_->Exec(Context::Background(), "CREATE DATABASE " + name_, {}).ok()) return false;
    dsn_ = WithDatabase(dsn, name_);
    db_ = data::driver::Open("postgres", dsn_).value();
    return true;
  }
  ~BusDatabase() {
    if (db_) (void)db_->Close();
    db_.reset();
    if (admin_ && !name_.empty()) {
      (void)admin_->Exec(Context::Background(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", {});
    }
  }
  const std::shared_ptr<BusDB>& db() const { return db_; }
  const std::string& dsn() const { return dsn_; }
  // One statement on the bus database; the first column of each row.
  std::vector<std::string> Column(const std::string& sql) const {
    auto r = db_->Query(Context::Background(), sql, {});
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().Message());
    std::vector<std::string> out;
    if (r.ok()) {
      for (auto& row : r->rows) {
        const auto& cell = row.at(0);
        out.push_back(std::holds_alternative<std::monostate>(cell) ? "NULL" : data::driver::CellText(cell));
      }
    }
    return out;
  }

 private:
  std::shared_ptr<BusDB> admin_, db_;
  std::string name_, dsn_;
};

// Polls until `done` holds or 20 s have passed.
template <class Pred>
bool Eventually(Pred done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace nq::bus::testing
