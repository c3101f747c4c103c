// The NVD and KEV documents read as they arrive: the element reader over
// every way of cutting a text into chunks and its refusals, the feed's
// gzip or text told by address and Content-Type, and documents far larger
// than the memory their reading may take, served from a loopback server.
#include "core/http_client.h"
#include "vulns/json_stream.h"
#include "vulns/kev.h"
#include "vulns/nvd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <malloc.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>

namespace nq::vulnfeed {
namespace {

using nlohmann::json;
using Send = std::function<bool(std::string_view)>;

TEST(ElementStream, EveryCutGivesTheSameElementsAndScalars) {
  // The text holds the traps for a reader that works in pieces: an array of the same name inside
  // "skip" that must not be delivered, elements of several kinds, escapes that a cut can split,
  // and the largest unsigned 64-bit number, which does not fit a signed one.
  const std::string text =
      R"({"resultsPerPage": 2, "skip": {"vulnerabilities": [9]}, "vulnerabilities": [{"cve": {"id": "CVE-1",)"
      R"( "n": [1, -2, 3.5, true, null, "t\u00e9xt \"q\""], "o": {}}}, 7, [], "s"], "totalResults": 18446744073709551615,)"
      R"( "tail": "end"} )";
  // Parsing the whole text at once gives the reference that every way of cutting it has to
  // reproduce.
  const json whole = json::parse(text);
  // A step of 1 cuts inside every longer token, and text.size() hands over the document in one
  // piece.
  for (size_t step : {size_t{1}, size_t{2}, size_t{7}, text.size()}) {
    std::vector<json> got;
    ElementStream s("vulnerabilities", [&](json&& v) { got.push_back(std::move(v)); });
    for (size_t at = 0; at < text.size(); at += step) ASSERT_TRUE(s.Write(text.substr(at, step))) << s.error();
    ASSERT_TRUE(s.Finish()) << s.error();
    EXPECT_EQ(json(got), whole["vulnerabilities"]) << step;
    EXPECT_TRUE(s.RootIsObject());
    EXPECT_EQ(s.Top("resultsPerPage"), 2);
    EXPECT_EQ(s.Top("totalResults"), whole["totalResults"]);
    EXPECT_EQ(s.Top("tail"), "end");
    EXPECT_TRUE(s.Top("skip").is_null()) << "containers outside the array are not kept";
  }
}

TEST(ElementStream, Refusals) {
  struct Case {
    std::string text, error;
  };
  std::string deep(200, '[');
  // Offsets count from 0 and name the offending byte: in the first case the bracket after the
  // comma is byte 23. An incomplete text reports its length instead, so 7 bytes and 200 brackets
  // give 207. Those brackets stand inside a string and do not count as depth. Outside one, 128
  // levels are accepted and the bracket at byte 128 opens one too many.
  for (const Case& c : std::vector<Case>{
           {R"({"vulnerabilities": [1,]})", "syntax error at byte 23"},
           {R"({"a": 1} x)", "extra data after the document at byte 9"},
           {R"({"vulnerabilities": [{"cve": )", "incomplete JSON at byte 29"},
           {"", "incomplete JSON at byte 0"},
           {R"({"v": ")" + deep, "incomplete JSON at byte 207"},
           {deep, "too deep at byte 128"},
       }) {
    ElementStream s("vulnerabilities", [](json&&) {});
    // Some errors appear while writing and others only at the end; Finish is not called once Write
    // has failed, so the first error is the one compared.
    const bool ok = s.Write(c.text) && s.Finish();
    EXPECT_FALSE(ok) << c.text;
    EXPECT_EQ(s.error(), c.error) << c.text;
  }
  // An array at the root is valid JSON but has no top-level key, so no element may be delivered.
  // RootIsObject lets a caller tell this from an object without the array.
  ElementStream array_root("vulnerabilities", [](json&&) { ADD_FAILURE(); });
  ASSERT_TRUE(array_root.Write(R"([{"vulnerabilities": [1]}])") && array_root.Finish());
  EXPECT_FALSE(array_root.RootIsObject());
}

// A loopback HTTP server: each request is answered 200 with `type` and the
// body `write` produces, then the connection is closed.
class StreamServer {
 public:
  // The zeroed address leaves the port at 0, so the system picks a free one and getsockname reads
  // it back. The thread starts last because Serve uses the listening socket and the other members.
  // After a failure no thread runs, which is why the destructor asks joinable.
  StreamServer(std::string type, std::function<void(const Send&)> write)
      : type_(std::move(type)), write_(std::move(write)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // On Linux, shutting down the listening socket wakes the blocked accept, and its error ends the
  // loop in Serve. The descriptor is closed only after the join, so its number cannot be reused
  // while the thread still works with it.
  ~StreamServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  // One send may take only part of the data, so the rest is sent in a loop. MSG_NOSIGNAL turns a
  // connection closed by the client into an error return instead of a SIGPIPE that would end the
  // process. The false result tells the producer of the body to stop.
  static bool SendAll(int c, std::string_view d) {
    while (!d.empty()) {
      const ssize_t n = ::send(c, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      d.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void Serve() {
    // Connections are served one after the other. The close stands in the loop header so that it
    // also runs after a continue.
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ::close(c)) {
      std::string head;
      char buf[4096];
      // The request is read up to its blank line and then ignored, so the path matters only to the
      // client.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      // No length is sent: the end of the connection ends the body, so a body can be produced
      // without knowing its size beforehand.
      if (!SendAll(c, "HTTP/1.1 200 OK\r\nContent-Type: " + type_ + "\r\nConnection: close\r\n\r\n")) continue;
      write_([c](std::string_view piece) { return SendAll(c, piece); });
    }
  }

  std::string type_;
  std::function<void(const Send&)> write_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Pieces of text as one gzip stream, compressed as they come.
class GzipSend {
 public:
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format. Level 1 is the fastest compression.
  explicit GzipSend(const Send& out) : out_(out) { deflateInit2(&z_, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY); }
  ~GzipSend() { deflateEnd(&z_); }
  bool operator()(std::string_view piece, int flush = Z_NO_FLUSH) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z_.avail_in = static_cast<uInt>(piece.size());
    char buf[1 << 16];
    // A full output buffer means that more may be waiting, so deflate runs again until it leaves
    // room. Without a flush it often yields nothing yet, and out_ then gets an empty piece.
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      deflate(&z_, flush);
      if (!out_(std::string_view(buf, sizeof buf - z_.avail_out))) return false;
    } while (z_.avail_out == 0);
    return true;
  }
  // Without this call the data still held by zlib and the gzip trailer are missing, and the stream
  // is incomplete.
  bool Finish() { return (*this)({}, Z_FINISH); }

 private:
  // Only a reference is kept, so the function passed in has to outlive this object.
  const Send& out_;
  z_stream z_{};
};

// An NVD document of `n` CVEs, each carrying `pad` bytes of a description in
// another language that no record keeps.
bool WriteFeed(const Send& out, int n, size_t pad) {
  const std::string filler(pad, 'x');
  if (!out(R"({"resultsPerPage":)" + std::to_string(n) + R"(,"startIndex":0,"totalResults":)" + std::to_string(n) +
           R"(,"format":"NVD_CVE","version":"2.0","vulnerabilities":[)")) {
    return false;
  }
  // Each CVE goes out on its own. The server runs in the process whose memory is measured, so
  // building the whole document here would spoil the measurement.
  for (int i = 0; i < n; ++i) {
    const std::string id = std::to_string(i);
    // The id is in lower case and the Spanish text comes first, so the reader has to raise the one
    // and pass over the other to reach the English description.
    if (!out((i ? "," : "") + std::string(R"({"cve":{"id":"cve-2024-)") + id +
             R"(","published":"2024-01-02T03:04:05.123","descriptions":[{"lang":"es","value":")" + filler +
             R"("},{"lang":"en","value":"Record )" + id +
             R"(. More."}],"metrics":{"cvssMetricV31":[{"type":"Primary","cvssData":{"baseScore":7.5,)"
             R"("baseSeverity":"HIGH","vectorString":"V"}}]},"configurations":[{"nodes":[{"negate":false,)"
             R"("cpeMatch":[{"vulnerable":true,"criteria":"cpe:2.3:a:v:p:)" +
             id + R"(:*:*:*:*:*:*:*"}]}]}]}})")) {
      return false;
    }
  }
  return out("]}");
}

// This process's resident size (VmRSS) or its peak since the last reset
// (VmHWM), in MiB.
double MemoryMiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The colon keeps a longer key with the same beginning from matching. The kernel gives the
    // value in kB, hence the division; stod skips the leading blanks and stops at the unit.
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024;
  }
  ADD_FAILURE() << "no " << key;
  return 0;
}
// Writing 5 to this file makes Linux set the peak back to the current resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The count covers the whole set, and the first and last record show that both ends of the
// document were read properly. The title is the English description up to its first full stop, so
// "Record 0. More." gives "Record 0".
void ExpectRecords(const std::vector<Record>& got, int n) {
  ASSERT_EQ(got.size(), static_cast<size_t>(n));
  for (int i : {0, n - 1}) {
    const Record& r = got[static_cast<size_t>(i)];
    EXPECT_EQ(r.CVEID, "CVE-2024-" + std::to_string(i));
    EXPECT_EQ(r.Title, "Record " + std::to_string(i));
    EXPECT_EQ(r.CVSSScore, "7.5");
    EXPECT_EQ(r.Severity, "high");
    ASSERT_EQ(r.CPEMatches.size(), 1u);
    EXPECT_EQ(r.CPEMatches[0].Criteria, "cpe:2.3:a:v:p:" + std::to_string(i) + ":*:*:*:*:*:*:*");
  }
}

TEST(NVDStream, TheFeedIsGzipByAddressOrByContentType) {
  const auto plain = [](const Send& out) { WriteFeed(out, 3, 10); };
  const auto gzipped = [](const Send& out) {
    GzipSend gz(out);
    WriteFeed([&](std::string_view p) { return gz(p); }, 3, 10);
    gz.Finish();
  };
  struct Case {
    std::string type, path;
    std::function<void(const Send&)> body;
    std::string error;  // empty: the three records
  };
  // Either a ".gz" address or a gzip Content-Type is enough for decompression. The bytes
  // themselves are not consulted: plain text announced as gzip fails on the header, and gzip
  // announced as JSON fails at byte 0.
  for (const Case& c : std::vector<Case>{
           {"application/octet-stream", "/feed.json.gz", gzipped, ""},
           {"application/gzip", "/feed.json", gzipped, ""},
           {"application/json", "/feed.json", plain, ""},
           {"application/gzip", "/feed.json", plain, "decompressing NVD feed: gzip: invalid header"},
           {"application/json", "/feed.json", gzipped, "decoding NVD feed: syntax error at byte 0"},
           {"application/json", "/feed.json.gz", plain, "decompressing NVD feed: gzip: invalid header"},
       }) {
    StreamServer server(c.type, c.body);
    net::HttpClient http;
    NVDClient nvd;
    nvd.HTTP = &http;
    nvd.FeedURL = server.URL(c.path);
    auto got = nvd.FetchModifiedFeed(Context::Background());
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.type << c.path << ": " << got.error().Message();
      ExpectRecords(*got, 3);
    } else {
      ASSERT_FALSE(got.ok()) << c.type << c.path;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// Documents of 256 MiB (the feed, gzip-compressed on the wire, and an API
// page) and of 60 MiB (the KEV catalog) are read while this process grows by
// far less than any of them.
TEST(NVDStream, LargeDocumentsAreReadInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps what is freed in its quarantine (256 MiB), so the
  // process's peak says nothing of what the reader holds.
  GTEST_SKIP() << "memory bounds are not measured under AddressSanitizer";
#endif
  constexpr int kCVEs = 4096;
  constexpr size_t kPad = 64 << 10;  // 4,096 x 64 KiB: 256 MiB
  net::HttpClient http;
  // The peak is reset just before the run, so growth is the highest resident size during it minus
  // the size before. The limit of 48 MiB is below the smallest document, 60 MiB, so a reader
  // holding a whole document would exceed it. The server's own buffers count as well.
  const auto measure = [](const char* what, double document_mib, const std::function<void()>& run) {
    ::malloc_trim(0);  // what an earlier case freed is not counted as room
    const double before = MemoryMiB("VmRSS");
    ResetPeak();
    run();
    const double growth = MemoryMiB("VmHWM") - before;
    std::cout << what << ": " << document_mib << " MiB document, peak growth " << growth << " MiB\n";
    EXPECT_LT(growth, 48) << what;
  };

  StreamServer feed("application/gzip", [](const Send& out) {
    GzipSend gz(out);
    // The stream is finished only if every piece was accepted; after a failed send there is no one
    // left to read the trailer.
    if (WriteFeed([&](std::string_view p) { return gz(p); }, kCVEs, kPad)) gz.Finish();
  });
  measure("feed", 256, [&] {
    NVDClient nvd;
    nvd.HTTP = &http;
    nvd.FeedURL = feed.URL("/nvdcve-2.0-modified.json.gz");
    auto got = nvd.FetchModifiedFeed(Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ExpectRecords(*got, kCVEs);
  });

  // The page gives totalResults equal to the number of its records, so one answer is the complete
  // result. The server ignores the query and would repeat the same records for another page, which
  // the exact count would reveal.
  StreamServer api("application/json", [](const Send& out) { WriteFeed(out, kCVEs, kPad); });
  measure("API page", 256, [&] {
    NVDClient nvd;
    nvd.HTTP = &http;
    nvd.NoRateLimit = true;
    nvd.APIBase = api.URL("/rest/json/cves/2.0");
    auto [got, err] = nvd.FetchModifiedSince(Context::Background(), Time::FromUnix(1704067200),
                                             Time::FromUnix(1704153600));
    ASSERT_FALSE(err) << err.Message();
    ExpectRecords(got, kCVEs);
  });

  StreamServer kev("application/json", [](const Send& out) {
    const std::string desc(16 << 10, 'd');
    if (!out(R"({"catalogVersion":"2024.05.01","vulnerabilities":[)")) return;
    // The ids are in lower case with a space on each side, while the lookup below uses the
    // trimmed, upper-case form.
    for (int i = 0; i < 3840; ++i) {  // 3,840 x 16 KiB: 60 MiB
      if (!out((i ? "," : "") + std::string(R"({"cveID":" cve-2024-)") + std::to_string(i) +
               R"( ","dateAdded":"2024-03-15","knownRansomwareCampaignUse":"Known","shortDescription":")" + desc +
               "\"}")) {
        return;
      }
    }
    out("]}");
  });
  measure("KEV catalog", 60, [&] {
    KEVClient client;
    client.HTTP = &http;
    client.URL = kev.URL("/kev.json");
    auto got = client.Fetch(Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->version, "2024.05.01");
    ASSERT_EQ(got->entries.size(), 3840u);
    // This is the last entry written, so finding it shows that the catalog was read to its end. A
    // missing key would make at throw.
    const KEVEntry& e = got->entries.at("CVE-2024-3839");
    EXPECT_TRUE(e.RansomwareLinked);
    EXPECT_EQ(e.DateAdded, Time::FromCivil(2024, 3, 15));
  });
}

}  // namespace
}  // namespace nq::vulnfeed
