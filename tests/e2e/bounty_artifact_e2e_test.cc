// A bounty's artifact over HTTP on both databases: who may upload and read
// it, the archive as an independent reader (7-Zip) and a parser of the entry
// header see it (AES-256, AE-2, Deflate), names from hostile clients, and the
// purge when the bounty is awarded.
#include "bounty_e2e.h"

#include "support/shell_out.h"

#include <cstdio>
#include <fstream>

namespace nq::e2e {
namespace {

// Zip numbers are little-endian, so the low byte comes first: bytes 01 99 give 0x9901. The casts
// matter where char is signed, since a byte of 0x80 or more would otherwise sign-extend and spoil
// the other half. The caller keeps at + 1 inside the string.
uint16_t ZipU16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// The first local entry header: compression method and, from the WinZip AES
// extra field (0x9901), the vendor version, key strength and real method.
struct ZipEntryHeader {
  // Zero stands for "not found". No field the tests compare is expected to be zero, so a reply
  // that is no zip, or an entry without the AES record, fails them.
  uint16_t method = 0, aes_version = 0, strength = 0, real_method = 0;
  std::string name;
};
ZipEntryHeader ReadZipEntry(const std::string& zip) {
  ZipEntryHeader h;
  // The fixed part of a local header is 30 bytes, so this length check is what makes the reads at
  // offsets 8, 26 and 28 valid.
  if (zip.size() < 30 || zip.compare(0, 4, "PK\x03\x04") != 0) return h;
  h.method = ZipU16(zip, 8);
  const uint16_t name_len = ZipU16(zip, 26), extra_len = ZipU16(zip, 28);
  h.name = zip.substr(30, name_len);
  // The extra area follows the name as records of a two-byte id, a two-byte length and the data.
  // With a 10-byte name and 11 bytes of extra, the walk starts at 40, reads one record of length
  // 7, moves to 51 and stops, as 55 is past the end.
  for (size_t at = 30 + name_len; at + 4 <= 30u + name_len + extra_len;) {
    const uint16_t id = ZipU16(zip, at), len = ZipU16(zip, at + 2);
    // Seven bytes are the version (2), vendor id (2), strength (1) and real method (2), which puts
    // the strength at + 8 and the method at + 9 from the record's start.
    if (id == 0x9901 && len >= 7) {
      h.aes_version = ZipU16(zip, at + 4);
      h.strength = static_cast<unsigned char>(zip[at + 8]);
      h.real_method = ZipU16(zip, at + 9);
    }
    at += 4 + len;
  }
  return h;
}

class BountyArtifactE2E : public MarketTest {
 protected:
  // What 7-Zip reads from the archive with the password.
  std::string SevenZip(const std::string& archive, const std::string& password) {
    const std::string path = s_->process().dir() + "/download.zip";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before 7-Zip opens it. Each call overwrites the same path.
    std::ofstream(path, std::ios::binary) << archive;
    // With -so the extracted bytes go to standard output and become the result. The single quotes
    // suffice as long as the password holds none, which the test's alphabet check confirms.
    return testsupport::ShellOut("7zz x -so -p'" + password + "' '" + path + "' 2>/dev/null");
  }
};

TEST_P(BountyArtifactE2E, TheArchiveOpensWithItsPasswordAndGoesOnAward) {
  Balance(tenant_a_, 1000000);
  const std::string b = Post(op_a_, {{"title", "with file"}});
  std::string payload = "MZ\x90";
  // The repeated text compresses well, which the size comparison after the download relies on.
  for (int i = 0; i < 2000; ++i) payload += "payload line " + std::to_string(i) + "\n";
  payload += "end";  // the shell drops a trailing newline

  // The malformed id still gets the role refusal, so the role is checked before the id is parsed.
  Expect(*s_, res_, {{"POST", "/api/v1/bounty/not-a-uuid/artifact/", "", 403, "only operators can upload artifacts"}});
  Expect(*s_, op_b_, {{"POST", "/api/v1/bounty/" + b + "/artifact/", "", 403, "bounty belongs to another tenant"}});
  EXPECT_EQ(ErrorText(Upload(op_a_, b, ArtifactForm("other", "x.bin", "abc"))), "file is required");
  EXPECT_EQ(ErrorText(Upload(op_a_, b, ArtifactForm("file", "x.bin", ""))), "file is empty");
  // Reading after the refused uploads shows that none of them left an artifact behind.
  Expect(*s_, res_, {{"GET", "/api/v1/bounty/" + b + "/artifact/", "", 404, "no artifact for this bounty"}});

  probe::Reply up = Upload(op_a_, b, ArtifactForm("file", "sample.exe", payload));
  ASSERT_EQ(up.status, 201) << up.body;
  EXPECT_EQ(KeyOrder(up), (std::vector<std::string>{"id", "object_key", "password", "size_bytes", "original_filename",
                                                    "content_type", "uploaded_at", "download_url"}));
  json meta = Body(up);
  const std::string password = meta["password"];
  EXPECT_EQ(password.size(), 43u);
  EXPECT_EQ(password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // With position 0, rfind can match only at the start, so this is a prefix test.
  EXPECT_EQ(meta["object_key"].get<std::string>().rfind("bounty/" + b + "/", 0), 0u);
  EXPECT_EQ(meta["download_url"], "/api/v1/bounty/" + b + "/artifact/download/");
  EXPECT_EQ(ErrorText(Upload(op_a_, b, ArtifactForm("file", "again.exe", "x"))), "bounty already has an artifact");
  // The password is sealed at rest.
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM bounty_artifacts WHERE password='" + password + "'"), "0");

  json read = Body(Call(res_, "GET", "/bounty/" + b + "/artifact/"));
  // The reader gets the same clear password as the uploader, though the query above found no row
  // holding it as such.
  EXPECT_EQ(read["password"], password);
  EXPECT_FALSE(read.contains("id"));
  probe::Reply down = Call(res_, "GET", "/bounty/" + b + "/artifact/download/");
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(down.headers.find("content-type")->second, "application/zip");
  EXPECT_EQ(down.headers.find("content-disposition")->second, "attachment; filename=\"sample.exe.zip\"");
  // The stored size is that of the archive, not of the uploaded payload.
  EXPECT_EQ(meta["size_bytes"], down.body.size());
  const ZipEntryHeader h = ReadZipEntry(down.body);
  EXPECT_EQ(h.name, "sample.exe");
  // Method 99 only marks the entry as AES-encrypted; the actual compression method is in the extra
  // field.
  EXPECT_EQ(h.method, 99);
  EXPECT_EQ(h.aes_version, 2);  // AE-2
  EXPECT_EQ(h.strength, 3);     // AES-256
  EXPECT_EQ(h.real_method, 8);  // Deflate
  // Encrypted bytes hardly compress, so an archive smaller than the payload means Deflate ran
  // before the encryption.
  EXPECT_LT(down.body.size(), payload.size());
  EXPECT_EQ(SevenZip(down.body, password), payload);
  EXPECT_NE(SevenZip(down.body, "wrong-password"), payload);

  // Awarding the bounty purges the archive.
  const std::string sub = Submit(res_, b);
  ASSERT_EQ(Call(op_a_, "PUT", "/submission/" + sub + "/", json{{"status", "accepted"}}.dump()).status, 200);
  Expect(*s_, res_, {{"GET", "/api/v1/bounty/" + b + "/artifact/", "", 404, "no artifact for this bounty"},
                     {"GET", "/api/v1/bounty/" + b + "/artifact/download/", "", 404, "no artifact for this bounty"}});
  // The purge keeps the row and stamps it, while both routes above already answer as if there were
  // no artifact.
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM bounty_artifacts WHERE purged_at IS NOT NULL"), "1");
  // The refusal names the bounty's state, not an existing artifact, because the accepted
  // submission closed it to uploads.
  EXPECT_EQ(ErrorText(Upload(op_a_, b, ArtifactForm("file", "late.exe", "x"))), "bounty is not open");
}

TEST_P(BountyArtifactE2E, AccessFollowsTheBountysVisibilityAlone) {
  Balance(tenant_a_, 1000000);
  const std::string priv = Post(op_a_, {{"title", "private"}, {"visibility", "private"}, {"tlp", "red"}});
  ASSERT_EQ(Upload(op_a_, priv, ArtifactForm("file", "p.bin", "secret bytes")).status, 201);
  const std::string path = "/api/v1/bounty/" + priv + "/artifact/";
  // A private bounty nobody answered, above the reader's clearance: a
  // verified researcher and the administrator read it, an unverified one is
  // refused, whether or not that one answered it.
  for (const auto* who : {&res_red_, &admin_, &op_a_}) {
    probe::Reply r = s_->Do("GET", path, *who);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Body(r)["password"].get<std::string>().size(), 43u);
    EXPECT_EQ(s_->Do("GET", path + "download/", *who).status, 200);
  }
  Expect(*s_, res_, {{"GET", path, "", 403, "verified researchers only"},
                     {"GET", path + "download/", "", 403, "verified researchers only"}});
  // The researcher is verified just long enough to answer the private bounty, then set back, so
  // the next read shows that having answered grants no access.
  s_->Sql("UPDATE users SET verified=" + seed_->B(true) + " WHERE email='res@example.com'");
  Submit(res_, priv);
  s_->Sql("UPDATE users SET verified=" + seed_->B(false) + " WHERE email='res@example.com'");
  Expect(*s_, res_, {{"GET", path, "", 403, "verified researchers only"}});
  // A draft takes an upload; being public, its artifact is open to every caller.
  const std::string draft = Post(op_a_, {{"title", "draft"}});
  ASSERT_EQ(Call(op_a_, "PUT", "/bounty/" + draft + "/", json{{"status", "draft"}}.dump()).status, 200);
  EXPECT_EQ(Upload(op_a_, draft, ArtifactForm("file", "d.bin", "x")).status, 201);
  EXPECT_EQ(Call(res_, "GET", "/bounty/" + draft + "/artifact/").status, 200);
  const std::string consortium = seed_->Insert(
      "bounties", {{"title", "'c'"}, {"visibility", "'consortium'"}, {"status", "'open'"}, {"tlp", "'white'"},
                   {"bounty_tenant", "'" + tenant_a_ + "'"}});
  // The tenant's own operator gets the same 404 for the existing consortium bounty as for an
  // unknown id; only a malformed id is told apart, with 400.
  Expect(*s_, op_a_,
         {{"GET", "/api/v1/bounty/" + consortium + "/artifact/", "", 404, "bounty not found"},
          {"GET", "/api/v1/bounty/" + Uuid::New().String() + "/artifact/", "", 404, "bounty not found"},
          {"GET", "/api/v1/bounty/zzz/artifact/", "", 400, "invalid bounty id"}});
  // The administrator may upload to any tenant's bounty; a cancelled one takes none.
  const std::string other = Post(op_a_, {{"title", "other"}});
  // This administrator belongs to tenant B while the bounty is tenant A's, so the upload crosses
  // tenants.
  EXPECT_EQ(Upload(admin_, other, ArtifactForm("file", "a.bin", "x")).status, 201);
  const std::string gone = Post(op_a_, {{"title", "gone"}});
  ASSERT_EQ(Call(op_a_, "POST", "/bounty/" + gone + "/cancel/").status, 200);
  EXPECT_EQ(ErrorText(Upload(op_a_, gone, ArtifactForm("file", "a.bin", "x"))), "bounty is not open");
}

TEST_P(BountyArtifactE2E, HostileNamesAreTamed) {
  Balance(tenant_a_, 1000000);
  struct Row {
    std::string sent, entry, disposition;
  };
  // Each row gives the name sent, the name stored and the header returned. Only the part after the
  // last slash or backslash stays, control characters are dropped, and a name left empty becomes
  // "artifact". In the last row é is two bytes, hence two underscores each in the plain filename,
  // with the exact name percent-encoded in filename*.
  for (const Row& tc : std::vector<Row>{
           {"../../etc/passwd", "passwd", "attachment; filename=\"passwd.zip\""},
           {"C:\\\\Users\\\\x\\\\evil.exe", "evil.exe", "attachment; filename=\"evil.exe.zip\""},
           {"a\tb\x01.bin", "ab.bin", "attachment; filename=\"ab.bin.zip\""},
           {"\x01\x02", "artifact", "attachment; filename=\"artifact.zip\""},
           {"r\xC3\xA9sum\xC3\xA9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf",
            "attachment; filename=\"r__sum__.pdf.zip\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf.zip"},
       }) {
    // A bounty takes one artifact, so each row needs a bounty of its own.
    const std::string b = Post(op_a_, {{"title", "named"}});
    probe::Reply up = Upload(op_a_, b, ArtifactForm("file", tc.sent, "data"));
    ASSERT_EQ(up.status, 201) << tc.sent << ": " << up.body;
    EXPECT_EQ(Body(up)["original_filename"], tc.entry) << tc.sent;
    probe::Reply down = Call(op_a_, "GET", "/bounty/" + b + "/artifact/download/");
    EXPECT_EQ(ReadZipEntry(down.body).name, tc.entry) << tc.sent;
    EXPECT_EQ(down.headers.find("content-disposition")->second, tc.disposition) << tc.sent;
  }
  // A content type is kept as given, so one with a control character is refused.
  const std::string b = Post(op_a_, {{"title", "typed"}});
  std::string form = ArtifactForm("file", "a.bin", "data");
  // 24 is the length of the replaced type. The carriage return has no line feed after it, so it
  // stays within the header's value instead of ending the line.
  form.replace(form.find("application/x-msdownload"), 24, "text/html\rX-Injected: 1");
  probe::Reply up = Upload(op_a_, b, form);
  EXPECT_EQ(up.status, 400) << up.body;
  EXPECT_EQ(ErrorText(up), "content_type must not contain control characters");
}

// Each test runs once per database, and the parameter itself becomes the suffix of the test's
// name.
INSTANTIATE_TEST_SUITE_P(Backends, BountyArtifactE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
