// The audit trail against the real nqdb: audited changes made through their
// routes leave redacted, byte-ordered rows naming who acted, and the retention
// worker starts only with an interval.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <string>

namespace nq::e2e {
namespace {

using nlohmann::json;

class AuditE2E : public BackendTest {};

// The rows are written in the background: waits for one matching `where`.
std::string AuditRow(const BackendServer& s, const std::string& where) {
  const std::string sql =
      "SELECT payload || '|' || resource_id || '|' || ledger_tx_id || '|' || COALESCE(CAST(audit_log_actor AS TEXT), '') || '|' || "
      "COALESCE(CAST(audit_log_tenant AS TEXT), '') FROM audit_logs WHERE " + where;
  std::string row;
  Eventually([&] {
    row = s.Sql(sql);
    return !row.empty();
  });
  return row;
}

TEST_P(AuditE2E, ChangesThroughTheRoutesAreRecorded) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const auto h = SignIn(s);
  const std::string me = s.Sql(std::string("SELECT id FROM users WHERE email = '") + kAdminEmail + "'");
  const std::string tenant = s.Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
  const std::string who = "|0|" + me + "|" + tenant;

  probe::Reply cfg = s.Do("PUT", "/api/v1/admin/config/", h,
                          R"({"stripe_secret_key":"sk_live_e2e","resend_api_key":"re_e2e","rate_limit_login_per_min":30})");
  ASSERT_EQ(cfg.status, 200) << cfg.body;
  const std::string cfg_id = s.Sql("SELECT id FROM platform_configs");
  std::string row = AuditRow(s, "resource_type = 'PlatformConfig' AND action = 'update'");
  EXPECT_EQ(row.rfind(R"({"rate_limit_login_per_min":30,"resend_api_key":"[redacted]","stripe_secret_key":"[redacted]","updated_at":")", 0), 0u) << row;
  EXPECT_EQ(row.find("sk_live_e2e"), std::string::npos);
  EXPECT_EQ(row.substr(row.find('|')), "|" + cfg_id + who);

  probe::Reply made = s.Do("POST", "/api/v1/cluster/", h, R"({"name":"Ember"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string cluster = json::parse(made.body)["id"];
  row = AuditRow(s, "resource_type = 'Cluster' AND action = 'create'");
  EXPECT_NE(row.find(R"("name":"Ember")"), std::string::npos) << row;
  EXPECT_EQ(row.substr(row.find('|')), "|" + cluster + who);

  // Ownership of a cluster node, set and then deleted by the cluster it names.
  const std::string node = "00000000-0000-4000-8000-0000000000c1";
  EXPECT_EQ(s.Sql("INSERT INTO graph_nodes (id, created_at, updated_at, tlp, archived, type_name, draft, graph_node_org) "
                  "VALUES ('" + node + "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'white', (1=0), 'cluster', "
                  "(1=0), '" + tenant + "')").find("rror"),
            std::string::npos);
  const std::string path = "/api/v1/cluster/" + node + "/ownership/";
  ASSERT_EQ(s.Do("PUT", path, h, json{{"owner_user_ids", {me}}}.dump()).status, 200);
  ASSERT_EQ(s.Do("DELETE", path, h).status, 204);
  // The replacement's delete of earlier ownership (none) and the route's own:
  // both by a predicate, so neither names a row.
  const std::string deletes = "resource_type = 'ClusterOwnership' AND action = 'delete'";
  EXPECT_TRUE(Eventually([&] { return s.Sql("SELECT count(*) FROM audit_logs WHERE " + deletes) == "2"; }));
  EXPECT_EQ(AuditRow(s, deletes + " ORDER BY created_at DESC LIMIT 1"), "{}|00000000-0000-0000-0000-000000000000" + who);
  // A graph node is not an audited type.
  EXPECT_EQ(s.Sql("SELECT count(*) FROM audit_logs WHERE resource_type = 'GraphNode' AND action = 'create'"), "0");
}

TEST_P(AuditE2E, RetentionStartsOnlyWithAnInterval) {
  {
    BackendServer s(GetParam(), {"--test"});
    ASSERT_TRUE(s.ready()) << s.process().Stderr();
    EXPECT_NE(s.process().Stderr().find("[-] audit-retention: starting (interval 24h0m0s)"), std::string::npos)
        << s.process().Stderr();
  }
  BackendServer s(GetParam(), {"--test", "--audit-retention-interval", "0"}, {{"NQDB_AUDIT_RETENTION_DAYS", "soon"}});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const std::string err = s.process().Stderr();
  EXPECT_EQ(err.find("audit-retention:"), std::string::npos) << err;
  EXPECT_NE(err.find(R"(NQDB_AUDIT_RETENTION_DAYS="soon" to --audit-retention-days)"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Backends, AuditE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
