/*
 * Drives RunPass over an in-memory feed and checks where the stored cursor ends up when items are
 * applied, passed over or held, when a step fails and when polling starts again. Feed provides the
 * callbacks for reading the cursor, fetching, applying and storing, and records what was offered
 * and how often the cursor was stored. A pass reads the cursor, fetches the items after it, offers
 * them in order and stores the new position. The last test covers RunTask, which reports the
 * result of a pass.
 */
#include "core/cursor_poller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace nq::poller {
namespace {

using ::testing::ElementsAreArray;

// A feed of positions, a stored cursor and the outcome each position gets.
struct Feed {
  explicit Feed(std::vector<int64_t> all, int64_t at = 0, std::map<int64_t, Outcome> set = {})
      : items(std::move(all)), cursor(at), outcomes(std::move(set)) {}

  std::vector<int64_t> items;
  size_t page = 100;
  int64_t cursor;
  std::map<int64_t, Outcome> outcomes;  // default: applied
  std::vector<int64_t> offered;
  int stores = 0;

  // The callbacks capture this, so the Feed must stay alive and in place for as long as the poller
  // is used. Changes to outcomes or page take effect even in a poller already made.
  CursorPoller<int64_t> Poller(HoldBack rule) {
    CursorPoller<int64_t> p;
    p.hold_back = rule;
    p.read_cursor = [this](const Context&) -> Result<int64_t> { return cursor; };
    // The cursor is exclusive: it names the last position dealt with, and items at or below it are
    // not returned.
    p.fetch = [this](const Context&, int64_t after) -> Result<std::vector<int64_t>> {
      std::vector<int64_t> out;
      for (int64_t i : items)
        if (i > after && out.size() < page) out.push_back(i);
      return out;
    };
    p.position = [](const int64_t& i) { return i; };
    p.apply = [this](const Context&, const int64_t& i) -> Result<Outcome> {
      // Recorded before the outcome is looked up, so held and passed-over items appear in offered
      // as well.
      offered.push_back(i);
      auto it = outcomes.find(i);
      return it == outcomes.end() ? Outcome::kApplied : it->second;
    };
    p.store = [this](const Context&, const Progress& at) {
      ++stores;
      cursor = at.to;
      return Error();
    };
    return p;
  }
};

TEST(CursorPollerTest, TheCursorStopsShortOfWhatWasHeldByTheRule) {
  struct Case {
    const char* name;
    HoldBack rule;
    std::map<int64_t, Outcome> outcomes;
    int64_t to;
    std::vector<int64_t> offered;
    int applied, passed_over, held;
  };
  const auto kP = Outcome::kPassedOver, kH = Outcome::kHeld;
  const std::vector<int64_t> all{11, 12, 13, 14, 15};
  const std::vector<Case> cases{
      {"all applied", HoldBack::kStop, {}, 15, all, 5, 0, 0},
      {"passed over moves on", HoldBack::kStop, {{12, kP}, {15, kP}}, 15, all, 3, 2, 0},
      {"stop ends the page", HoldBack::kStop, {{13, kH}}, 12, {11, 12, 13}, 2, 0, 1},
      {"stop at the first item", HoldBack::kStop, {{11, kH}}, 10, {11}, 0, 0, 1},
      {"below lowest goes on", HoldBack::kBelowLowest, {{13, kH}}, 12, all, 4, 0, 1},
      {"below the lowest of two", HoldBack::kBelowLowest, {{14, kH}, {12, kH}}, 11, all, 3, 0, 2},
      {"never below the cursor read", HoldBack::kBelowLowest, {{11, kH}, {12, kP}}, 10, all, 3, 1, 1},
      {"pass over passes a held item", HoldBack::kPassOver, {{13, kH}, {15, kH}}, 15, all, 3, 0, 2},
  };
  // The cursor starts at 10 and the page is 11 to 15. With 13 held, kStop offers nothing beyond it
  // and ends at 12; kBelowLowest also ends at 12 but has applied 14 and 15, which the next pass
  // will fetch again. With 12 and 14 held the lower one decides, giving 11. kPassOver goes to 15
  // and leaves the held items behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f(all, 10, c.outcomes);
    auto r = RunPass(Context::Background(), f.Poller(c.rule));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->from, 10);
    EXPECT_EQ(r->to, c.to);
    EXPECT_EQ(f.cursor, c.to);
    // The whole page counts as fetched, even when kStop ends it early.
    EXPECT_EQ(r->fetched, all.size());
    EXPECT_THAT(f.offered, ElementsAreArray(c.offered));
    EXPECT_EQ(r->applied, c.applied);
    EXPECT_EQ(r->passed_over, c.passed_over);
    EXPECT_EQ(r->held, c.held);
  }
}

TEST(CursorPollerTest, AFailedStepStoresNothing) {
  struct Case {
    const char* name;
    std::function<void(CursorPoller<int64_t>&)> spoil;
    size_t offered;
  };
  const std::vector<Case> cases{
      {"cursor", [](auto& p) { p.read_cursor = [](const Context&) -> Result<int64_t> { return NewError("no row"); }; },
       0},
      {"fetch",
       [](auto& p) {
         p.fetch = [](const Context&, int64_t) -> Result<std::vector<int64_t>> { return NewError("unreachable"); };
       },
       0},
      {"apply",
       [](auto& p) {
         // The original callback is copied first because p.apply is about to be replaced by the
         // lambda that calls it.
         auto apply = p.apply;
         p.apply = [apply](const Context& ctx, const int64_t& i) -> Result<Outcome> {
           if (i == 3) return NewError("no key");
           return apply(ctx, i);
         };
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f({1, 2, 3, 4});
    auto p = f.Poller(HoldBack::kBelowLowest);
    c.spoil(p);
    auto r = RunPass(Context::Background(), p);
    EXPECT_FALSE(r.ok());
    // In the apply case items 1 and 2 were applied before item 3 failed, yet the cursor stays at
    // 0. The next pass would offer them again, so applying an item has to tolerate repetition.
    EXPECT_EQ(f.stores, 0);
    EXPECT_EQ(f.cursor, 0);
    EXPECT_EQ(f.offered.size(), c.offered);
  }
}

TEST(CursorPollerTest, AnEmptyPageIsStoredAsNoMove) {
  Feed f({1, 2}, 2);
  auto r = RunPass(Context::Background(), f.Poller(HoldBack::kStop));
  ASSERT_TRUE(r.ok());
  // The store step runs even without items, with an unchanged position.
  EXPECT_EQ(f.stores, 1);
  EXPECT_EQ(r->fetched, 0u);
  EXPECT_EQ(r->to, 2);
}

// A held item is offered again by the passes of a new poller over the stored
// cursor (a restart), until it is applied; nothing is lost and, under the stop
// rule, nothing applied is offered twice.
TEST(CursorPollerTest, APollerMadeAgainResumesAtTheHeldItem) {
  for (HoldBack rule : {HoldBack::kStop, HoldBack::kBelowLowest}) {
    SCOPED_TRACE(static_cast<int>(rule));
    Feed f({1, 2, 3, 4, 5, 6, 7}, 0, {{5, Outcome::kHeld}});
    f.page = 3;
    std::map<int64_t, int> applied;
    // The limit on passes ends the loop if the cursor gets stuck; the check for 7 after it then
    // fails.
    for (int pass = 0; pass < 5 && f.cursor < 7; ++pass) {
      if (pass == 2) f.outcomes.clear();  // the failure is mended by the third pass
      f.offered.clear();
      auto r = RunPass(Context::Background(), f.Poller(rule));
      ASSERT_TRUE(r.ok());
      // Only held items are in outcomes, so whatever else was offered counts as applied.
      for (int64_t i : f.offered)
        if (!f.outcomes.contains(i)) ++applied[i];
      if (pass < 2) {
        EXPECT_LE(f.cursor, 4);
      }
    }
    EXPECT_EQ(f.cursor, 7);
    ASSERT_EQ(applied.size(), 7u);
    for (const auto& [i, n] : applied) {
      // Under kBelowLowest the second pass offers 4, 5 and 6, holds 5 and stores 4. The third
      // offers 5, 6 and 7, so 6 is applied twice, the one repeat allowed here.
      if (rule == HoldBack::kStop || i != 6) {
        EXPECT_EQ(n, 1) << "item " << i;
      }
    }
  }
}

TEST(CursorPollerTest, ATaskReportsItsPassOrItsFailure) {
  std::vector<std::string> lines;
  PollTask<int> t;
  // Captured by reference, so the same task can be made to fail on its second run. Each run then
  // reports through one callback, done or failed, not both.
  bool fail = false;
  t.pass = [&](const Context&) -> Result<int> {
    if (fail) return NewError("down");
    return 3;
  };
  t.failed = [&](const Error& e) { lines.push_back("failed: " + e.Message()); };
  t.done = [&](const int& n) { lines.push_back("done: " + std::to_string(n)); };
  RunTask(Context::Background(), t);
  fail = true;
  RunTask(Context::Background(), t);
  EXPECT_THAT(lines, ElementsAreArray({"done: 3", "failed: down"}));
}

}  // namespace
}  // namespace nq::poller
