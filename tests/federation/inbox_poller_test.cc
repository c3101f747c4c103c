// The poller's pure parts: the event-stream line reader, the listener's
// back-off and the streaming reader of the inbox listing.
#include "federation/inbox_poller.h"
#include "federation/relay_client.h"

#include <gtest/gtest.h>

#include <deque>

namespace nq {
namespace {

using std::chrono::seconds;

TEST(StreamLines, OnlyTheExactAnnouncementPolls) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    int polls;
  } cases[] = {
      {"one line", {"event: new-message\n"}, 1},
      {"carriage return dropped", {"event: new-message\r\n"}, 1},
      {"split across chunks", {"event: new-", "mess", "age\n"}, 1},
      {"three in a row", {"event: new-message\ndata: {}\n\nevent: new-message\nevent: new-message\n"}, 3},
      {"trailing blank", {"event: new-message \n"}, 0},
      {"other case", {"Event: new-message\n"}, 0},
      {"data line with the same words", {"data: event: new-message\n"}, 0},
      {"comment and keep-alive", {": keep-alive\n\n"}, 0},
      {"unterminated last line", {"event: new-message"}, 0},
  };
  for (const auto& c : cases) {
    int polls = 0;
    federation::StreamLines lines([&] { ++polls; });
    for (const auto& chunk : c.chunks) EXPECT_FALSE(lines.Feed(chunk)) << c.name;
    EXPECT_EQ(polls, c.polls) << c.name;
  }
}

TEST(StreamLines, ALineOver64KiBEndsTheStream) {
  int polls = 0;
  federation::StreamLines lines([&] { ++polls; });
  EXPECT_FALSE(lines.Feed(std::string(federation::kMaxStreamLine, 'x') + "\n"));
  Error e = lines.Feed(std::string(federation::kMaxStreamLine + 1, 'x'));
  EXPECT_EQ(e.Message(), "sse: line longer than 64 KiB");
  EXPECT_EQ(polls, 0);
}

TEST(StreamBackoff, DoublesToThirtyAndResetsOnACleanEnd) {
  // The stream's outcomes in order: failures, a clean end, failures again.
  std::deque<Error> outcomes;
  for (int i = 0; i < 7; ++i) outcomes.push_back(NewError("refused"));
  outcomes.push_back(Error());
  outcomes.push_back(Error());
  for (int i = 0; i < 2; ++i) outcomes.push_back(NewError("refused"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<int64_t> waits;
  int calls = 0;
  federation::RunStreamListener(
      ctx,
      [&, cancel = cancel] {
        ++calls;
        if (outcomes.empty()) {
          cancel();
          return NewError("stopped");
        }
        Error e = outcomes.front();
        outcomes.pop_front();
        return e;
      },
      [&](seconds d) { waits.push_back(d.count()); });
  EXPECT_EQ(calls, 12);
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30, 1, 2}))
      << "a clean end reconnects at once and the next failure waits 1 s";
}

// The listing fed in pieces of `step` bytes.
Result<relay::InboxResponse> ReadListing(const std::string& text, size_t step) {
  relay::InboxReader r;
  for (size_t at = 0; at < text.size(); at += step) {
    if (!r.Feed(std::string_view(text).substr(at, step))) break;
  }
  return r.Finish();
}

TEST(InboxReader, AnEnvelopeOverItsBoundIsPassedOverAndTheRestKept) {
  const std::string huge(relay::kMaxInboxEntry + 10, 'A');
  const std::string text =
      R"({"messages":[{"id":"m1","sender_tenant_id":"s","ciphertext":"c1 \"}]{[","seq":3},)"
      R"({"seq":4,"meta":{"id":"inner"},"id":"m2","ciphertext":")" + huge + R"("},)"
      R"({"id":"m3","ciphertext":"c3"}],"missed_summary":{"c":{"count":2,"senders":["s"],"since_seq":9}}})";
  {
    auto out = ReadListing(text, size_t{1} << 16);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    ASSERT_EQ(out->messages.size(), 2u);
    EXPECT_EQ(out->messages[0].id, "m1");
    EXPECT_EQ(out->messages[0].ciphertext, "c1 \"}]{[") << "brackets inside a string are text";
    EXPECT_EQ(out->messages[0].seq, 3);
    EXPECT_EQ(out->messages[1].id, "m3");
    ASSERT_EQ(out->passed_over.size(), 1u);
    EXPECT_EQ(out->passed_over[0].index, 1u);
    EXPECT_EQ(out->passed_over[0].id, "m2") << "its own id, not a nested one";
    EXPECT_EQ(out->missed_summary.at("c").since_seq, 9);
  }
  // Byte by byte, and without a summary.
  auto small = ReadListing(R"({"missed_summary":null, "messages" : [ {"id":"a\\"} , {"id":"b"} ] })", 1);
  ASSERT_TRUE(small.ok()) << small.error().Message();
  ASSERT_EQ(small->messages.size(), 2u);
  EXPECT_EQ(small->messages[0].id, "a\\");
  EXPECT_TRUE(small->missed_summary.empty());
}

TEST(InboxReader, ListingsThatCannotBeRead) {
  for (const char* bad : {"not json", R"({"messages":{}})", R"({"messages":[1]})", R"({"messages":[{"id":"a"})",
                          R"({"messages":[]}})", "[]"}) {
    EXPECT_FALSE(ReadListing(bad, 3).ok()) << bad;
  }
  // What surrounds the envelopes has a bound of its own.
  const std::string padded = R"({"pad":")" + std::string(relay::kMaxInboxRest, 'x') + R"(","messages":[]})";
  auto out = ReadListing(padded, 4096);
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().Message().find("without its envelopes is larger than"), std::string::npos);
}

}  // namespace
}  // namespace nq
