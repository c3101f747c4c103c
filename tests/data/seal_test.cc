// Sealed fields: stored as "nqs1:" + Base64 of AES-256-GCM, opened on read;
// a wrong key or a changed value fails the read instead of giving garbage;
// the key file is made once (0600) and read back.
#include "data/builders.h"
#include "data/gen/graph_node.h"
#include "data/gen/node_sample.h"
#include "data/gen/platform_config.h"
#include "data/gen/tenant.h"
#include "data_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>
#include <filesystem>

namespace nq::data {
namespace {

using testing::DataTest;

// Puts another key in place for the scope, then the test key back.
struct KeyScope {
  explicit KeyScope(uint8_t fill) { seal::SetKey(std::vector<uint8_t>(32, fill)); }
  ~KeyScope() { seal::SetKey(std::vector<uint8_t>(32, 7)); }
};

class DataSeal : public DataTest {
 protected:
  std::string Stored(const std::string& column, const std::string& table, Uuid id) {
    auto rs = Sql("SELECT " + column + " FROM " + table + " WHERE id = ?", {id.String()});
    return std::get<std::string>(rs.rows.at(0).at(0));
  }
};
NQ_DATA_BACKENDS(DataSeal);

TEST_P(DataSeal, RoundTripAndStoredForm) {
  const std::string secret = "sk_live_do-not-leak";
  auto rec = Must(client_.PlatformConfig().Create().SetStripeSecretKey(secret).SetStripePublishableKey("pk").Save(ctx_));
  EXPECT_EQ(rec->StripeSecretKey, secret);

  std::string stored = Stored("stripe_secret_key", "platform_configs", rec->ID);
  EXPECT_EQ(stored.rfind("nqs1:", 0), 0u) << stored;
  EXPECT_EQ(stored.find(secret), std::string::npos);
  // Plain fields stay plain; each seal takes a fresh nonce.
  EXPECT_EQ(Stored("stripe_publishable_key", "platform_configs", rec->ID), "pk");
  auto other = Must(client_.PlatformConfig().Create().SetStripeSecretKey(secret).Save(ctx_));
  EXPECT_NE(Stored("stripe_secret_key", "platform_configs", other->ID), stored);

  EXPECT_EQ(Must(client_.PlatformConfig().Get(ctx_, rec->ID))->StripeSecretKey, secret);
  // Updates seal too.
  Must(client_.PlatformConfig().UpdateOneID(rec->ID).SetStripeSecretKey("rotated").Exec(ctx_));
  EXPECT_EQ(Must(client_.PlatformConfig().Get(ctx_, rec->ID))->StripeSecretKey, "rotated");
  EXPECT_TRUE(seal::IsSealed(Stored("stripe_secret_key", "platform_configs", rec->ID)));

  // Sealed bytes, including zero bytes, come back whole.
  std::string key(32, '\0');
  key[5] = '\xff';
  auto tenant = Must(client_.Tenant().Create().SetName("t").Save(ctx_));
  auto node = Must(client_.GraphNode().Create().SetTypeName("file").Save(ctx_));
  auto sample = Must(client_.NodeSample().Create().SetObjectKey("o").SetSHA256(std::string(64, 'a'))
                    .SetTenantID(tenant->ID).SetNodeID(node->ID)
                    .SetEncKey(Bytes(key.begin(), key.end())).Save(ctx_));
  EXPECT_EQ(Must(client_.NodeSample().Get(ctx_, sample->ID))->EncKey, Bytes(key.begin(), key.end()));

  // A value written before sealing reads as it stands.
  Sql("UPDATE platform_configs SET stripe_secret_key = ? WHERE id = ?", {std::string("legacy"), other->ID.String()});
  EXPECT_EQ(Must(client_.PlatformConfig().Get(ctx_, other->ID))->StripeSecretKey, "legacy");
}

TEST_P(DataSeal, WrongKeyOrChangedValueFailsTheRead) {
  auto rec = Must(client_.PlatformConfig().Create().SetStripeSecretKey("s3cret-value").Save(ctx_));
  std::string stored = Stored("stripe_secret_key", "platform_configs", rec->ID);
  {
    KeyScope other(9);
    auto got = client_.PlatformConfig().Get(ctx_, rec->ID);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Message().find("cannot be opened"), std::string::npos) << got.error().Message();
  }
  std::string flipped = stored;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"a changed byte", flipped},
      {"cut short", stored.substr(0, 12)},
      {"not base64", "nqs1:@@@@"},
      {"no ciphertext", "nqs1:"},
  };
  for (const auto& [what, value] : bad) {
    SCOPED_TRACE(what);
    Sql("UPDATE platform_configs SET stripe_secret_key = ? WHERE id = ?", {value, rec->ID.String()});
    auto got = client_.PlatformConfig().Get(ctx_, rec->ID);
    EXPECT_FALSE(got.ok());
  }
  // The right value and key read again.
  Sql("UPDATE platform_configs SET stripe_secret_key = ? WHERE id = ?", {stored, rec->ID.String()});
  EXPECT_EQ(Must(client_.PlatformConfig().Get(ctx_, rec->ID))->StripeSecretKey, "s3cret-value");
}

TEST(DataSealKeyFile, CreatedPrivateAndReloaded) {
  std::string dir = (std::filesystem::temp_directory_path() / ("nq-seal-" + testing::UniqueName())).string();
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  std::string path = dir + "/seal.key";

  auto made = seal::LoadOrCreateKeyFile(path);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ(made->size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  auto again = seal::LoadOrCreateKeyFile(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *made);

  // A key readable by others, or of the wrong size, is refused.
  ::chmod(path.c_str(), 0644);
  EXPECT_FALSE(seal::LoadOrCreateKeyFile(path).ok());
  ::chmod(path.c_str(), 0600);
  { std::ofstream(path, std::ios::app) << "x"; }
  EXPECT_FALSE(seal::LoadOrCreateKeyFile(path).ok());

  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

TEST(DataSealKeyFile, NoKeyNoSeal) {
  // Without a key nothing is sealed (a write would otherwise keep the secret in clear).
  testing::EnsureSealingKey();
  seal::SetKey({});
  EXPECT_FALSE(seal::SealText("x").ok());
  seal::SetKey(std::vector<uint8_t>(32, 7));
  auto sealed = seal::SealText("x");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(*seal::OpenText(*sealed), "x");
}

}  // namespace
}  // namespace nq::data
