// Merging the broker's reports of missed shares into the installation's summary.
#include "consortium/missed.h"

#include <gtest/gtest.h>

namespace nq {
namespace {

using consortium::MissedSummary;

// Senders are compared in order, so each expected list also pins where a new name lands: behind
// the stored ones, in report order.
bool Same(const MissedSummary& a, const MissedSummary& b) {
  return a.count == b.count && a.senders == b.senders && a.since_seq == b.since_seq;
}

TEST(MissedMerge, Table) {
  const MissedSummary stored{3, {"A", "B"}, 10};
  struct Case {
    const char* name;
    // The count adds up shares, not senders: in the first row 3 + 2 gives 5 although B was already
    // known, and the smaller of 10 and 12 stays.
    MissedSummary report, want;
  } cases[] = {
      {"new senders follow, smaller seq kept", {2, {"B", "C", "D"}, 12}, {5, {"A", "B", "C", "D"}, 10}},
      {"known sender only, smaller seq wins", {1, {"B"}, 4}, {4, {"A", "B"}, 4}},
      {"a sender repeated in the report is added once", {2, {"C", "C"}, 10}, {5, {"A", "B", "C"}, 10}},
      {"nothing reported", {0, {}, 10}, {3, {"A", "B"}, 10}},
  };
  for (const auto& c : cases) {
    // Merging changes its first argument, so each row works on a fresh copy.
    MissedSummary got = stored;
    consortium::MergeMissed(got, c.report);
    EXPECT_TRUE(Same(got, c.want)) << c.name;
  }
}

TEST(MissedMerge, ReportsAddUpPerConsortium) {
  const Uuid c1 = Uuid::New(), c2 = Uuid::New();
  consortium::MissedShares missed;
  missed.Merge({{c1.String(), {2, {"S", "S"}, 7}}});
  EXPECT_EQ(missed.Of({c1}).dump(), R"({")" + c1.String() + R"(":{"count":2,"senders":["S","S"],"since_seq":7}})")
      << "a first report is stored as it came, duplicate senders included";
  // For c1 this gives 2 + 1 = 3 and min(7, 9) = 7, with T added behind the stored pair.
  missed.Merge({{c1.String(), {1, {"T"}, 9}}, {c2.String(), {4, {"U"}, 1}}});
  // An empty report must change nothing; the checks below run after it.
  missed.Merge({});
  EXPECT_EQ(missed.Of({c1, c2}).size(), 2u);
  EXPECT_EQ(missed.Of({c1})[c1.String()]["count"], 3);
  EXPECT_EQ(missed.Of({c1})[c1.String()]["senders"].dump(), R"(["S","S","T"])");
  EXPECT_EQ(missed.Of({c1})[c1.String()]["since_seq"], 7);
}

}  // namespace
}  // namespace nq
