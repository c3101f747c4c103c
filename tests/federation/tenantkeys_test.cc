// Tenant key history on both databases.
#include "data/data_fixture.h"
#include "data/gen/tenant_key.h"
#include "federation/tenantkeys.h"

#include <gtest/gtest.h>

namespace nq {
namespace {

using data::testing::DataTest;

constexpr const char* kTenant = "7f0a3d52-1b1e-4b8e-9f61-0c2a4c7e5d10";

Time At(int minute, int64_t usec = 0) { return Time::FromCivil(2024, 5, 1, 12, minute, 0).Add(usec * 1000); }

class TenantKeys : public DataTest {
 protected:
  std::string ActiveAt(const Time& t, const std::string& type = "signing") {
    auto r = tenantkeys::ActiveAt(ctx_, client_, kTenant, type, t);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : "error";
  }
  void Bootstrap(const std::string& key, const Time& from, const std::string& type = "signing") {
    ASSERT_FALSE(tenantkeys::BootstrapRow(ctx_, client_, kTenant, type, key, from));
  }
  void Rotate(const std::string& old_key, const std::string& new_key, const Time& at) {
    ASSERT_FALSE(tenantkeys::RecordRotation(ctx_, client_, kTenant, "signing", old_key, new_key, at, "sig", "stmt"));
  }
  int Rows() { return static_cast<int>(Must(client_.TenantKey().Query().Count(ctx_))); }
};

TEST_P(TenantKeys, ActiveAtBoundaries) {
  Bootstrap("k1", At(0));
  Rotate("k1", "k2", At(10));
  EXPECT_EQ(ActiveAt(At(0, -1)), "") << "before the first key";
  EXPECT_EQ(ActiveAt(At(0)), "k1") << "at its active_from";
  EXPECT_EQ(ActiveAt(At(10, -1)), "k1");
  EXPECT_EQ(ActiveAt(At(10)), "k2") << "at the rotation: the successor";
  EXPECT_EQ(ActiveAt(At(0), "encryption"), "");

  // A key retired with no successor active yet: nothing at its revoked_at.
  Bootstrap("e1", At(0), "encryption");
  Bootstrap("e2", At(30), "encryption");
  ASSERT_FALSE(tenantkeys::RecordRotation(ctx_, client_, kTenant, "encryption", "e1", "e2", At(20), "", ""));
  EXPECT_EQ(ActiveAt(At(20, -1), "encryption"), "e1");
  EXPECT_EQ(ActiveAt(At(20), "encryption"), "");
  EXPECT_EQ(ActiveAt(At(30), "encryption"), "e2");
}

TEST_P(TenantKeys, ActiveAtLooksAtTheFourNewestCandidatesOnly) {
  for (int i = 1; i <= 5; ++i) Bootstrap("k" + std::to_string(i), At(i));
  Bootstrap("k6", At(50));
  for (int i = 2; i <= 5; ++i) Rotate("k" + std::to_string(i), "k6", At(i, 500));
  EXPECT_EQ(ActiveAt(At(1, 100)), "k1");
  EXPECT_EQ(ActiveAt(At(6)), "") << "k1 was never retired but lies behind four retired keys";
  EXPECT_EQ(ActiveAt(At(50)), "k6");
}

TEST_P(TenantKeys, RotationsAndBootstrapRows) {
  Rotate("", "k1", At(1));
  EXPECT_EQ(Rows(), 1) << "an empty old key inserts only the new row";
  Rotate("missing", "k2", At(2));
  EXPECT_EQ(Rows(), 2) << "an old key without a row is no error";
  Rotate("k2", "k3", At(3));
  Rotate("k2", "k3", At(4));  // delivered again
  EXPECT_EQ(Rows(), 3);
  auto k2 = Must(client_.TenantKey().Query().Where(data::tenantkey::PublicKey.EQ("k2")).Only(ctx_));
  ASSERT_TRUE(k2->RevokedAt);
  EXPECT_EQ(*k2->RevokedAt, At(3)) << "the first retirement stays";
  EXPECT_EQ(k2->SupersededBy, "k3");
  EXPECT_EQ(k2->TransitionPayload, "stmt");
  auto k3 = Must(client_.TenantKey().Query().Where(data::tenantkey::PublicKey.EQ("k3")).Only(ctx_));
  EXPECT_EQ(k3->ActiveFrom, At(3)) << "an existing new row keeps its active_from";
  EXPECT_EQ(Must(tenantkeys::Current(ctx_, client_, kTenant, "signing")), "k3");

  EXPECT_FALSE(tenantkeys::BootstrapRow(ctx_, client_, kTenant, "signing", "", At(1)));
  EXPECT_FALSE(tenantkeys::BootstrapRow(ctx_, client_, kTenant, "signing", "k3", At(9)));
  EXPECT_EQ(Rows(), 3);
  EXPECT_EQ(tenantkeys::BootstrapRow(ctx_, client_, kTenant, "Signing", "x", At(1)).Message(),
            "tenantkeys: invalid key_type \"Signing\"");
  EXPECT_EQ(tenantkeys::RecordRotation(ctx_, client_, kTenant, "signing", "a", "", At(1), "", "").Message(),
            "tenantkeys: tenant_id and new_public_key required");
  EXPECT_EQ(tenantkeys::RecordRotation(ctx_, client_, kTenant, "rsa", "a", "b", At(1), "", "").Message(),
            "tenantkeys: invalid key_type \"rsa\"");
}

TEST_P(TenantKeys, HistoryAndCurrent) {
  EXPECT_TRUE(Must(tenantkeys::History(ctx_, client_, kTenant)).empty());
  Bootstrap("s1", At(1));
  Bootstrap("e1", At(2), "encryption");
  Rotate("s1", "s2", At(3));
  auto h = Must(tenantkeys::History(ctx_, client_, kTenant));
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].PublicKey, "e1") << "encryption before signing";
  EXPECT_EQ(h[1].PublicKey, "s1");
  EXPECT_EQ(h[2].PublicKey, "s2");
  EXPECT_EQ(tenantkeys::HistoryEntryJSON(h[1]),
            R"({"key_type":"signing","public_key":"s1","active_from":"2024-05-01T12:01:00Z","revoked_at":"2024-05-01T12:03:00Z","superseded_by":"s2","transition_signature":"sig"})");
  EXPECT_EQ(tenantkeys::HistoryEntryJSON(h[2]),
            R"({"key_type":"signing","public_key":"s2","active_from":"2024-05-01T12:03:00Z"})");
  Rotate("s2", "s3", At(4));
  ASSERT_FALSE(tenantkeys::RecordRotation(ctx_, client_, kTenant, "encryption", "e1", "e2", At(5), "", ""));
  EXPECT_EQ(Must(tenantkeys::Current(ctx_, client_, kTenant, "signing")), "s3");
  // Retire the last encryption key without a live successor of that type.
  ASSERT_FALSE(client_.TenantKey().Update().Where(data::tenantkey::PublicKey.EQ("e2")).SetRevokedAt(At(6)).Exec(ctx_));
  EXPECT_EQ(Must(tenantkeys::Current(ctx_, client_, kTenant, "encryption")), "");
}

NQ_DATA_BACKENDS(TenantKeys);

}  // namespace
}  // namespace nq
