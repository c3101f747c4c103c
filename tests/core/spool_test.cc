// The spool behind uploads, and the multipart reader that finds a body's parts
// in it a window at a time.
#include "core/reqbody.h"
#include "core/spool.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>

namespace nq {
namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

std::string FdTarget(int fd) {
  char buf[PATH_MAX] = {};
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(SpoolTest, MovesToAnUnlinkedFilePastItsThresholdAndReadsBack) {
  const std::string all = Pattern(20000);
  Spool s(1000);
  size_t at = 0;
  for (size_t step : {10, 990, 1, 4999, 14000}) {
    ASSERT_FALSE(s.Append(std::string_view(all).substr(at, step)));
    at += step;
    EXPECT_EQ(s.in_file(), at > 1000) << at;
  }
  ASSERT_EQ(s.size(), all.size());
  // The file has no name left.
  int probe = ::dup(0);
  ::close(probe);
  bool deleted = false;
  for (int fd = 3; fd < 1024 && !deleted; ++fd) {
    std::string t = FdTarget(fd);
    deleted = t.find("(deleted)") != std::string::npos && t.find('/') == 0;
  }
  EXPECT_TRUE(deleted);

  char buf[300];
  auto got = s.ReadAt(900, buf, sizeof buf);  // across the old memory's end
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, *got), all.substr(900, 300));
  got = s.ReadAt(19900, buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 100u);
  EXPECT_EQ(*s.ReadAt(20000, buf, sizeof buf), 0u);

  // Views start anywhere (a map is page-aligned underneath) and stay readable
  // after their pages are handed back.
  for (size_t off : {0, 1, 4095, 4097, 12345}) {
    auto v = s.View(off, 5000);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->bytes(), all.substr(off, 5000)) << off;
    v->Release(v->bytes().data() + 4500);
    EXPECT_EQ(v->bytes(), all.substr(off, 5000)) << off;
  }
  EXPECT_EQ(s.View(19000, 5000)->bytes(), all.substr(19000));

  Spool small(1000);
  ASSERT_FALSE(small.Append("hello"));
  EXPECT_FALSE(small.in_file());
  EXPECT_EQ(small.View(1, 3)->bytes(), "ell");
  EXPECT_EQ(Spool::Holding(all).View(0, all.size())->bytes(), all);
}

// The spooled reader finds what the in-memory parser finds, whatever the size
// of its reads: every delimiter and header end is split across two reads by
// some window size below.
TEST(SpoolTest, MultipartPartsMatchTheInMemoryParserAtEveryReadSize) {
  const std::string ct = "multipart/form-data; boundary=XyZ";
  const std::string big = Pattern(5000) + "\r\n--XY\r\n--Xy" + Pattern(100);
  struct Case {
    std::string name;
    std::string body;
  } cases[] = {
      {"two fields and a file",
       "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.csv\"\r\nContent-Type: text/csv\r\n\r\n" +
           big + "\r\n--XyZ--\r\nepilogue"},
      {"empty value", "--XyZ\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--XyZ--"},
      {"headers ending on the delimiter", "--XyZ\r\nContent-Disposition: form-data; name=\"h\"\r\n\r\n--XyZ--"},
      {"part without a name skipped",
       "--XyZ\r\nX: y\r\n\r\nv\r\n--XyZ\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nw\r\n--XyZ--"},
      {"no delimiter", "hello"},
      {"no line end after a delimiter", "--XyZ junk"},
      {"no closing delimiter", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue"},
      {"headers never end", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n--XyZ--"},
      {"body ends after a delimiter", "--XyZ"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto want = reqbody::ParseMultipartParts(ct, tc.body);
    Spool s(16);
    ASSERT_FALSE(s.Append(tc.body));
    for (size_t chunk : {1, 2, 3, 5, 7, 16, 4096, 65536}) {
      SCOPED_TRACE(chunk);
      auto got = reqbody::ScanMultipartParts(ct, s, chunk);
      ASSERT_EQ(got.ok(), want.ok());
      if (!want.ok()) {
        EXPECT_EQ(got.error().Message(), want.error().Message());
        continue;
      }
      ASSERT_EQ(got->size(), want->size());
      for (size_t i = 0; i < want->size(); ++i) {
        const auto& g = (*got)[i];
        const auto& w = (*want)[i];
        EXPECT_EQ(g.name, w.name);
        EXPECT_EQ(g.content_type, w.content_type);
        EXPECT_EQ(g.is_file, w.is_file);
        EXPECT_EQ(s.View(g.offset, g.size)->bytes(), w.value);
      }
    }
  }
  EXPECT_EQ(reqbody::ParseMultipartParts(ct, cases[2].body)->at(0).value, "");
  EXPECT_EQ(reqbody::ParseMultipartParts(ct, cases[0].body)->at(1).value, big);
  Spool s;
  ASSERT_FALSE(s.Append(cases[0].body));
  EXPECT_FALSE(reqbody::ScanMultipartParts("text/plain", s).ok());
  EXPECT_FALSE(reqbody::ScanMultipartParts("multipart/form-data", s).ok());
}

}  // namespace
}  // namespace nq
