// Rows written straight into a BackendServer's database for the tests of
// figures over tables no route fills yet (bounties, submissions, credit
// movements) or with times in the past: every NOT NULL column without a
// default that the test does not give gets the zero value of its type.
#pragma once

#include "e2e_backend.h"

#include "core/time.h"
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace nq::e2e {

class Seeder {
 public:
  explicit Seeder(const BackendServer& s) : s_(s) {}

  // A time as the server stores it (SQLite: its sortable UTC text).
  std::string T(const Time& t) const {
    return "'" + (s_.backend() == "sqlite" ? t.SortableUTC() : t.UTC().RFC3339()) + "'";
  }
  std::string B(bool v) const { return s_.backend() == "sqlite" ? (v ? "1" : "0") : (v ? "true" : "false"); }
  static std::string Q(const std::string& text) { return "'" + text + "'"; }

  // Inserts one row; `set` maps columns to SQL literals. The row's id (a new
  // one unless given).
  std::string Insert(const std::string& table, std::map<std::string, std::string> set) {
    if (!set.count("id")) set["id"] = Q(Uuid::New().String());
    const std::string id = set["id"].substr(1, set["id"].size() - 2);
    const Time now = Time::Now();
    for (const auto& c : Columns(table)) {
      if (set.count(c.name) || !c.required) continue;
      if (c.name == "created_at" || c.name == "updated_at") {
        set[c.name] = T(now);
      } else {
        set[c.name] = Zero(c.type);
      }
    }
    std::string names, values;
    for (const auto& [k, v] : set) {
      names += (names.empty() ? "" : ",") + k;
      values += (values.empty() ? "" : ",") + v;
    }
    const std::string out = s_.Sql("INSERT INTO " + table + " (" + names + ") VALUES (" + values + ")");
    EXPECT_TRUE(out.empty() || out == "INSERT 0 1") << table << ": " << out;
    return id;
  }

 private:
  struct Column {
    std::string name, type;
    bool required;
  };

  std::vector<Column> Columns(const std::string& table) {
    auto it = cache_.find(table);
    if (it != cache_.end()) return it->second;
    const bool lite = s_.backend() == "sqlite";
    const std::string rows =
        lite ? s_.Sql("SELECT name, type, \\\"notnull\\\", coalesce(dflt_value, '') FROM pragma_table_info('" + table +
                      "')")
             : s_.Sql("SELECT column_name, data_type, CASE WHEN is_nullable='NO' THEN 1 ELSE 0 END, "
                      "coalesce(column_default, '') FROM information_schema.columns WHERE table_name='" +
                      table + "' AND table_schema='public'");
    std::vector<Column> out;
    std::istringstream in(rows);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::stringstream ls(line);
      for (std::string part; std::getline(ls, part, '|');) f.push_back(part);
      if (f.size() < 3) continue;
      out.push_back({f[0], f[1], f[2] == "1" && (f.size() < 4 || f[3].empty())});
    }
    EXPECT_FALSE(out.empty()) << table << ": " << rows;
    cache_[table] = out;
    return out;
  }

  std::string Zero(std::string type) const {
    for (auto& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (type.find("bool") != std::string::npos) return B(false);
    if (type.find("int") != std::string::npos || type.find("real") != std::string::npos ||
        type.find("double") != std::string::npos || type.find("numeric") != std::string::npos ||
        type.find("float") != std::string::npos) {
      return "0";
    }
    if (type.find("time") != std::string::npos || type.find("date") != std::string::npos) return T(Time());
    if (type.find("json") != std::string::npos) return "'{}'";
    if (type.find("uuid") != std::string::npos) return "'00000000-0000-0000-0000-000000000000'";
    if (type.find("bytea") != std::string::npos || type.find("blob") != std::string::npos) return "''";
    return "''";
  }

  const BackendServer& s_;
  std::map<std::string, std::vector<Column>> cache_;
};

}  // namespace nq::e2e
