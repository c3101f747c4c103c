// Packing a sample for a sandbox and the retries of a submission.
#include "automation/builtin_actions.h"
#include "automation/submit.h"
#include "samples/pull.h"

#include <gtest/gtest.h>

#include <vector>

namespace nq::automation {
namespace {

// 64 characters, the length of a SHA-256 in hex.
const std::string kSha(64, 'a');

TEST(SandboxFilename, ProgramsByHashOthersByName) {
  // The content decides before the name: two leading bytes "MZ" make it a program, named by its
  // hash even when a name was given. A lone "M" is not enough. Without a name, other content gets
  // the hash and ".bin".
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"dropper.bin", "MZ\x90", kSha + ".exe"},
      {"", "MZ", kSha + ".exe"},
      {"one.txt", "M", "one.txt"},
      {"notes.txt", "plain", "notes.txt"},
      {"", "plain", kSha + ".bin"},
  };
  for (const auto& tc : cases) EXPECT_EQ(SandboxFilename(tc.name, kSha, tc.bytes), tc.want) << tc.name;
}

TEST(PackageSample, RawOrOnePasswordZip) {
  auto raw = PackageSample("raw", "notes.txt", kSha, "bytes");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->upload_name, "notes.txt");
  EXPECT_EQ(raw->bytes, "bytes");
  // Only the exact word "raw" sends the bytes as they are. An empty, unknown or differently cased
  // value falls back to the zip.
  for (const std::string wrap : {"", "zip", "RAW"}) {
    auto zip = PackageSample(wrap, "notes.txt", kSha, "MZ program");
    ASSERT_TRUE(zip.ok()) << wrap;
    EXPECT_EQ(zip->upload_name, kSha + ".zip");
    auto entry = samplepull::ExtractPasswordZip(zip->bytes);
    ASSERT_TRUE(entry.ok()) << entry.error().Message();
    // The entry is named by the same rule as above: the content starts with "MZ", so the given
    // "notes.txt" is replaced.
    EXPECT_EQ(entry->filename, kSha + ".exe");
    EXPECT_EQ(entry->bytes, "MZ program");
  }
}

TEST(SubmitWithRetry, RetriesOnlyThrottlingAndServerErrors) {
  // Five attempts are the limit, so the 200 in sixth place is never asked for. In the fourth case
  // 500 and 502 are retried, but the 400 after them ends the loop at once.
  struct Case {
    std::vector<int> statuses;
    size_t attempts;
    std::string error;
  } cases[] = {
      {{201}, 1, ""},
      {{429, 201}, 2, ""},
      {{503, 503, 503, 503, 503, 200}, 5, "submit returned HTTP 503"},
      {{500, 502, 400}, 3, "submit returned HTTP 400"},
      {{404}, 1, "submit returned HTTP 404"},
      {{302}, 1, "submit returned HTTP 302"},
  };
  for (const auto& tc : cases) {
    size_t n = 0;
    // The 0 removes the waits between attempts. n counts the calls and also picks the next status.
    Error e = SubmitWithRetry(Context::Background(), 0, [&]() -> Result<int> { return tc.statuses[n++]; });
    EXPECT_EQ(n, tc.attempts);
    EXPECT_EQ(e ? e.Message() : "", tc.error);
  }
  // An error of the request itself is not retried.
  size_t n = 0;
  Error e = SubmitWithRetry(Context::Background(), 0, [&]() -> Result<int> {
    ++n;
    return NewError("refused address");
  });
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(e.Message(), "refused address");
}

TEST(SubmitWithRetry, AWaitEndsWithTheContext) {
  // The callback cancels and then returns 503, a status that is retried, so the first wait begins
  // with a context that has already ended. A second attempt or an HTTP error as the result would
  // mean the wait had ignored it.
  auto [ctx, cancel] = WithCancel(Context::Background());
  size_t n = 0;
  // The full waits: only the cancellation can end the first of them.
  Error e = SubmitWithRetry(ctx, 1, [&, cancel = cancel]() -> Result<int> {
    ++n;
    cancel();
    return 503;
  });
  EXPECT_EQ(n, 1u);
  EXPECT_TRUE(e.Is(Context::Canceled())) << e.Message();
}

}  // namespace
}  // namespace nq::automation
