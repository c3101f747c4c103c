// The cluster edit decision over the ownership records involved in a change.
#include "graph/clusterown.h"

#include <gtest/gtest.h>

namespace nq::clusterown {
namespace {

// Only the low eight bits of n are kept, in the last byte, so 1 to 255 give distinct IDs while 257
// would equal Id(1).
Uuid Id(int n) {
  std::array<uint8_t, 16> b{};
  b[15] = static_cast<uint8_t>(n);
  return Uuid(b);
}

const Uuid kActor = Id(1), kOther = Id(2), kAdmin = Id(3);
const Uuid kClusterA = Id(10), kClusterB = Id(11);

// Without a group argument the record has no owner group at all, which differs from a group with
// no members.
Ownership OwnedBy(Uuid cluster, std::vector<Uuid> users, std::optional<OwnerGroup> group = std::nullopt) {
  return {cluster, std::move(users), std::move(group)};
}

TEST(ClusterOwnership, NormalizeModeIsExactAndDefaultsToOpen) {
  EXPECT_EQ(NormalizeMode("members-only"), "members-only");
  EXPECT_EQ(NormalizeMode("review-required"), "review-required");
  // Matching allows no other case, no surrounding space and no unknown word; each of these becomes
  // open.
  for (const char* m : {"open", "", "Members-Only", " review-required", "closed"}) {
    EXPECT_EQ(NormalizeMode(m), "open") << m;
  }
}

TEST(ClusterOwnership, OwnersAreOwnerUsersAndGroupMembersNotTheGroupAdmin) {
  // The group lists its members first and its admin second, so kActor owns through membership
  // while kAdmin is only the admin.
  Ownership r = OwnedBy(kClusterA, {kOther}, OwnerGroup{{kActor}, kAdmin});
  EXPECT_TRUE(IsOwner(&r, kOther));
  EXPECT_TRUE(IsOwner(&r, kActor));
  EXPECT_FALSE(IsOwner(&r, kAdmin));
  EXPECT_FALSE(IsOwner(&r, Uuid()));
  EXPECT_FALSE(IsOwner(nullptr, kActor));
  // The record itself lists a nil user, so comparing IDs alone would match; the nil actor has to
  // be refused before the search.
  Ownership nil_owner = OwnedBy(kClusterA, {Uuid()});
  EXPECT_FALSE(IsOwner(&nil_owner, Uuid()));  // a nil actor owns nothing
}

TEST(ClusterOwnership, Decide) {
  const Ownership ownsA = OwnedBy(kClusterA, {kActor});
  // Ownership through a group must count in Decide just as direct ownership does in ownsA.
  const Ownership ownsB = OwnedBy(kClusterB, {}, OwnerGroup{{kActor}, std::nullopt});
  const Ownership otherA = OwnedBy(kClusterA, {kOther});
  const Ownership otherB = OwnedBy(kClusterB, {}, OwnerGroup{{kOther}, kActor});  // actor is only the admin
  const Ownership unloaded = OwnedBy(Uuid(), {kOther});
  struct Case {
    std::string name;
    std::string mode;
    std::vector<Ownership> records;
    Uuid actor;
    EditDecision want;
  };
  // The default value is the allowing decision, so allowing cases also check that cluster_id stays
  // at its default.
  const EditDecision allow{};
  // Record order matters. With {otherA, otherB}, members-only reports cluster A and
  // review-required reports B; with {otherA, ownsB}, review falls back to A. The mode is taken as
  // given: "Open" leads to review here, though NormalizeMode would turn it into "open", so callers
  // normalise first.
  const std::vector<Case> cases = {
      {"open allows anyone", "open", {otherA, otherB}, kActor, allow},
      {"no records, members-only", "members-only", {}, kActor, allow},
      {"no records, review", "review-required", {}, kActor, allow},
      {"members-only: first not owned denies", "members-only", {otherA, otherB}, kActor, {Decision::Deny, kClusterA}},
      {"members-only: owned ones are skipped", "members-only", {ownsA, otherB}, kActor, {Decision::Deny, kClusterB}},
      {"review: last not owned", "review-required", {otherA, otherB}, kActor, {Decision::Review, kClusterB}},
      {"review: owning the last reports the first", "review-required", {otherA, ownsB}, kActor,
       {Decision::Review, kClusterA}},
      {"owner of every record, members-only", "members-only", {ownsA, ownsB}, kActor, allow},
      {"owner of every record, review", "review-required", {ownsA, ownsB}, kActor, allow},
      {"nil actor owns nothing", "members-only", {ownsA}, Uuid(), {Decision::Deny, kClusterA}},
      {"unloaded cluster edge reports nil", "members-only", {unloaded}, kActor, {Decision::Deny, Uuid()}},
      {"other modes review", "Open", {otherA}, kActor, {Decision::Review, kClusterA}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditDecision got = Decide(c.mode, c.records, c.actor);
    // Compared as integers so that a failure prints readable numbers.
    EXPECT_EQ(static_cast<int>(got.decision), static_cast<int>(c.want.decision));
    EXPECT_EQ(got.cluster_id, c.want.cluster_id);
  }
  // Pins the numeric values, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(Decision::Allow), 0);
  EXPECT_EQ(static_cast<int>(Decision::Deny), 1);
  EXPECT_EQ(static_cast<int>(Decision::Review), 2);
}

}  // namespace
}  // namespace nq::clusterown
