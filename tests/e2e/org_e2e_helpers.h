// Helpers of the organisation tests: sign-in, and members added straight to
// the database as copies of the seeded administrator (same password hash).
#pragma once

#include "e2e_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>

namespace nq::e2e {

inline constexpr const char* kMemberPassword = kAdminPassword;

// Holds the server by reference, so the server must outlive it. The column names of the users
// table are read once here, which lets AddMember copy a whole row without a fixed list of columns.
class Org {
 public:
  explicit Org(const BackendServer& s) : s_(s) {
    admin_id_ = s_.Sql("SELECT id FROM users WHERE email='" + std::string(kAdminEmail) + "'");
    std::string cols = s_.Sql("SELECT name FROM pragma_table_info('users')");
    // The first query is SQLite's. On PostgreSQL it yields nothing or an error text, and the
    // standard catalogue is asked instead.
    if (cols.empty() || cols.find("Error") != std::string::npos || cols.find("ERROR") != std::string::npos) {
      cols = s_.Sql("SELECT column_name FROM information_schema.columns WHERE table_name='users' AND table_schema='public'");
    }
    std::istringstream in(cols);
    for (std::string c; std::getline(in, c);) columns_.push_back(c);
  }

  const std::string& AdminID() const { return admin_id_; }

  // A session's headers (JSON body).
  probe::Headers Session(const std::string& email, const std::string& password) const {
    return SignIn(s_, email, password);
  }

  // A member of the administrator's tenant; its id.
  std::string AddMember(const std::string& email, const std::string& role_type, const std::string& org_role,
                        const std::string& tlp) const {
    // The counter is shared by all Org objects of the process, so no id repeats. The seventh
    // member gets an id ending in 000000000007.
    static int seq = 0;
    const std::string n = std::to_string(++seq);
    const std::string id = "00000000-0000-4000-8000-" + std::string(12 - n.size(), '0') + n;
    // Columns named here get a new value and the rest are copied from the administrator, tenant
    // and password hash included. An empty org_role is stored as NULL, and the session and
    // recovery codes are not shared.
    std::map<std::string, std::string> set = {
        {"id", "'" + id + "'"},       {"email", "'" + email + "'"},       {"username", "'" + email + "'"},
        {"role_type", "'" + role_type + "'"}, {"org_role", org_role.empty() ? "NULL" : "'" + org_role + "'"},
        {"tlp", "'" + tlp + "'"},     {"session_id", "NULL"},            {"recovery_codes", "NULL"}};
    std::string names, values;
    for (const auto& c : columns_) {
      names += (names.empty() ? "" : ",") + c;
      auto it = set.find(c);
      // A column without an entry selects itself, which copies the administrator's value.
      values += (values.empty() ? "" : ",") + (it == set.end() ? c : it->second);
    }
    std::string out = s_.Sql("INSERT INTO users (" + names + ") SELECT " + values + " FROM users WHERE id='" +
                             admin_id_ + "'");
    // The output of the INSERT is shown on failure, since it holds the database's error.
    EXPECT_EQ(s_.Sql("SELECT count(*) FROM users WHERE id='" + id + "'"), "1") << out;
    return id;
  }

 private:
  const BackendServer& s_;
  std::string admin_id_;
  std::vector<std::string> columns_;
};

}  // namespace nq::e2e
