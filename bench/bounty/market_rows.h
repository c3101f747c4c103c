// What the marketplace benchmarks share: the median of their timings and a
// user of a tenant made through the builders.
#pragma once

#include "data/gen/user.h"
#include "support/bench_db.h"

#include <algorithm>
#include <string>
#include <vector>

namespace nq::benchsql {

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline Uuid MakeUser(data::Client& db, const std::string& name, const Uuid& tenant) {
  return Must(db.User().Create().SetEmail(name + "@example.com").SetUsername(name).SetFirstName("F").SetLastName("L")
                  .SetPassword("x").SetEnabled(true).SetSessionExpire(Time::Now()).SetTenantID(tenant).Save(Ctx()),
              "user")->ID;
}

}  // namespace nq::benchsql
