// The archive writer alone: the default entry name and a password per archive.
#include "bounty/artifact.h"

#include <gtest/gtest.h>

namespace nq::bountyartifact {
namespace {

TEST(EncryptZip, EmptyNameBecomesPayloadAndEveryArchiveGetsItsOwnPassword) {
  auto a = EncryptZip("", "some bytes");
  auto b = EncryptZip("", "some bytes");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  ASSERT_GT(a->archive.size(), 41u);
  EXPECT_EQ(a->archive.substr(30, 11), "payload.bin");
  EXPECT_EQ(a->password.size(), 43u);
  EXPECT_NE(a->password, b->password);
}

}  // namespace
}  // namespace nq::bountyartifact
