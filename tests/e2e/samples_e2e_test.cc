// Malware samples end to end on both databases: the storage switch and the
// eight routes with their guards, texts and both error mappings; uploads and
// ingests with de-duplication and the size bounds; the download archive; pulls
// from the fake repositories (ZipCrypto and AES archives, two entries, not an
// archive, refusals, a zip bomb, traversal names) with their audit row; the
// restore of a lost object; the start-up's store choice, the S3 one against a
// real s3rver.
#include "blobstore/s3rver_process.h"
#include "blobstore/seal.h"
#include "e2e_session.h"
#include "fake_samples.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace nq::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Hex digits are lower case, high half of each byte first, so a byte 0x4d gives "4d". The tests
// compare this text directly with the sha256 the server answers, so the case matters.
std::string Sha256(const std::string& b) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Zip hands libzip a pointer into bytes and makes no copy, so an Entry has to stay alive until Zip
// returns.
struct Entry {
  std::string name, bytes;
};

// An archive of the entries, each under `method` (ZIP_EM_TRAD_PKWARE,
// ZIP_EM_AES_256, ZIP_EM_NONE) with the sample password.
std::string Zip(const std::vector<Entry>& entries, uint16_t method) {
  // The archive is built in memory: an empty buffer source takes the output, the entries are
  // queued on it, and the finished bytes are read back out of the same source.
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &err);
  // zip_close releases the archive's reference to the source. This extra reference keeps the
  // buffer readable afterwards and is given back by zip_source_free at the end.
  zip_source_keep(buf);
  zip_t* z = zip_open_from_source(buf, ZIP_TRUNCATE, &err);
  for (const auto& e : entries) {
    // The last argument 0 tells libzip not to free the data. It reads the bytes at zip_close, not
    // here.
    zip_source_t* s = zip_source_buffer(z, e.bytes.data(), e.bytes.size(), 0);
    zip_int64_t i = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    // Deflate at level 9 is what lets an entry of over 100 MiB of zero bytes become a small
    // archive.
    zip_set_file_compression(z, i, ZIP_CM_DEFLATE, 9);
    // ZIP_EM_NONE leaves the entry readable without a password, which the pull test needs for one
    // of its refusals.
    if (method != ZIP_EM_NONE) zip_file_set_encryption(z, i, method, "quarbilo");
  }
  // Compression, encryption and writing happen in this call; before it the buffer holds no
  // archive.
  zip_close(z);
  zip_source_open(buf);
  // The size is found by seeking to the end and asking for the position, then the source is
  // rewound so that the read starts at byte 0.
  zip_source_seek(buf, 0, SEEK_END);
  std::string out(static_cast<size_t>(zip_source_tell(buf)), '\0');
  zip_source_seek(buf, 0, SEEK_SET);
  zip_source_read(buf, out.data(), out.size());
  zip_source_close(buf);
  zip_source_free(buf);
  return out;
}

// The parameter is the database name, "sqlite" or "postgres". Each test gets its own fake
// repositories and scratch directory, and starts its servers itself through Start, so a test can
// choose extra flags or run two servers.
class SamplesE2E : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or fatal failure in the base SetUp merely returns from that function, so it has to be
    // checked here before more is set up.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(fake_.ready());
    // mkdtemp overwrites the six X characters in place, hence a writable string. scratch_ is set
    // after it succeeds, so TearDown sees either a directory that exists or an empty string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "nq-samples-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    scratch_ = tmpl;
  }
  void TearDown() override {
    // With an error_code the removal reports failure without throwing. The empty check covers a
    // SetUp that stopped before the directory was made.
    std::error_code ec;
    if (!scratch_.empty()) fs::remove_all(scratch_, ec);
  }
  // The flags that point the server at the fake repositories come first and the test's own follow.
  // Readiness is checked with EXPECT because ASSERT cannot be used in a function that returns a
  // value; a server that is not ready is still returned.
  std::unique_ptr<BackendServer> Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--test"};
    for (auto& f : fake_.Flags()) args.push_back(f);
    for (auto& e : extra) args.push_back(e);
    auto s = std::make_unique<BackendServer>(GetParam(), args);
    EXPECT_TRUE(s->ready()) << s->process().Stderr();
    return s;
  }
  // Makes a hash node through the API and returns its id, or an empty string when the answer is an
  // object without one. The value is sent as given, so tests can also create nodes whose value is
  // no hash.
  static std::string Node(const BackendServer& s, const probe::Headers& h, const std::string& value,
                          const std::string& hash_type = "sha256") {
    json body{{"type_name", "hbi"}, {"properties", {{"value", value}, {"hash_type", hash_type}}}};
    probe::Reply r = s.Do("POST", "/api/v1/graph/nodes", h, body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false).value("id", "");
  }
  // A failed ASSERT here leaves just this helper; the calling test carries on and fails at its
  // next upload.
  static void Storage(const BackendServer& s, const probe::Headers& h, bool on) {
    probe::Reply r = s.Do("PUT", "/api/v1/samples/storage/", h, json{{"enabled", on}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The bytes travel as base64 inside JSON. An empty filename is left out of the body instead of
  // being sent as an empty string.
  static probe::Reply Upload(const BackendServer& s, const probe::Headers& h, const std::string& node,
                             const std::string& bytes, const std::string& filename = "") {
    json body{{"data_base64", probe::Base64(bytes)}};
    if (!filename.empty()) body["filename"] = filename;
    return s.Do("POST", "/api/v1/graph/nodes/" + node + "/samples/", h, body.dump());
  }
  // Text that is not JSON gives a discarded value and no exception at this point.
  static json Body(const probe::Reply& r) { return json::parse(r.body, nullptr, false); }
  // The archive of a download, opened by Python's zipfile: "name\n" + content.
  std::string Unzipped(const probe::Reply& r) const {
    // Each call overwrites the same file. Python's zipfile can decrypt ZipCrypto but not AES, so a
    // successful read also proves which encryption the download uses, whatever the pulled archive
    // had.
    const std::string path = scratch_ + "/download.zip";
    std::ofstream(path, std::ios::binary) << r.body;
    // The output starts with the number of entries, as in "1 dropper.exe", so an additional entry
    // breaks the comparison. Python's error output is merged in and thus appears in the failure
    // message.
    return ShellOut("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); i=z.infolist(); "
               "sys.stdout.write(str(len(i)) + ' ' + i[0].filename + chr(10)); "
               "sys.stdout.buffer.write(z.read(i[0], pwd=b'quarbilo'))\" " + path + " 2>&1");  // no sample ends in a newline
  }
  // The temporary stream is closed at the end of its statement, so the file is complete before its
  // path goes to the fake or to a shell command.
  std::string File(const std::string& name, const std::string& bytes) const {
    const std::string path = scratch_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Shared by all servers a test starts, since Start passes them the same flags.
  FakeSamples fake_;
  // Empty until SetUp has made the directory.
  std::string scratch_;
};

// Follows one sample from the refused upload to its deletion. The steps build on each other: the
// id of the first upload serves the download, role and deletion checks, and the padded upload
// stays behind for the object count at the end.
TEST_P(SamplesE2E, RoutesGuardsAndTexts) {
  auto s = Start();
  auto admin = SignIn(*s);
  const std::string bytes = "MZ\x90\x00 not really a program";
  const std::string hash = Sha256(bytes);
  const std::string node = Node(*s, admin, hash);
  const std::string nodes = "/api/v1/graph/nodes/" + node + "/samples/";

  // Storage starts off, and an upload says so.
  EXPECT_EQ(s->Do("GET", "/api/v1/samples/storage/", admin).body, R"({"enabled":false})");
  probe::Reply off = Upload(*s, admin, node, bytes);
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(ErrorText(off), "sample storage is off for this tenant \u2014 enable it in Settings");
  // A body without the field is accepted and storage stays off.
  EXPECT_EQ(s->Do("PUT", "/api/v1/samples/storage/", admin, "{}").body, R"({"enabled":false})");
  EXPECT_EQ(s->Do("PUT", "/api/v1/samples/storage/", admin, R"({"enabled":true})").body, R"({"enabled":true})");
  EXPECT_EQ(s->Do("GET", "/api/v1/samples/storage/", admin).body, R"({"enabled":true})");

  probe::Reply first = Upload(*s, admin, node, bytes, "dropper.exe");
  ASSERT_EQ(first.status, 201) << first.body;
  json view = json::parse(first.body, nullptr, false);
  std::vector<std::string> keys;
  // The plain json type sorts its keys, so the order on the wire can be checked only through
  // ordered_json. The list also shows that content_type is absent when none was sent.
  const auto ordered = nlohmann::ordered_json::parse(first.body);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "node_id", "sha256", "size_bytes", "original_filename", "source",
                                            "uploaded_at"}));
  EXPECT_EQ(view["node_id"], node);
  EXPECT_EQ(view["sha256"], hash);
  EXPECT_EQ(view["size_bytes"], bytes.size());
  EXPECT_EQ(view["source"], "upload");
  const std::string id = view["id"];
  // The same bytes again give the same row; the second name is not recorded.
  probe::Reply again = Upload(*s, admin, node, bytes, "other-name.bin");
  // A repeated upload answers 201 as well, so a client cannot tell a new row from an existing one
  // by the status.
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(s->Sql("SELECT count(*) FROM node_samples"), "1");
  // The key is sealed in its row and never answered.
  EXPECT_EQ(s->Sql("SELECT count(*) FROM node_samples WHERE enc_key IS NOT NULL"), "1");
  EXPECT_EQ(first.body.find("enc_key"), std::string::npos);

  probe::Reply list = s->Do("GET", nodes, admin);
  ASSERT_EQ(list.status, 200);
  // The list has to contain the upload's answer byte for byte, so both routes must write a sample
  // the same way.
  EXPECT_EQ(list.body, R"({"samples":[)" + first.body + R"(],"storage_enabled":true})");
  const std::string empty_node = Node(*s, admin, std::string(64, 'a'));
  EXPECT_EQ(s->Do("GET", "/api/v1/graph/nodes/" + empty_node + "/samples/", admin).body,
            R"({"samples":[],"storage_enabled":true})");
  // A well-formed id that belongs to no node lists as empty and does not answer 404.
  EXPECT_EQ(s->Do("GET", "/api/v1/graph/nodes/6f1c1c1e-0000-4000-8000-00000000dead/samples/", admin).body,
            R"({"samples":[],"storage_enabled":true})");

  // The download: a ZipCrypto archive named by the hash, the entry by the upload.
  probe::Reply dl = s->Do("GET", "/api/v1/samples/" + id + "/download/", admin);
  ASSERT_EQ(dl.status, 200);
  EXPECT_EQ(dl.Header("content-type"), "application/zip");
  EXPECT_EQ(dl.Header("content-disposition"), "attachment; filename=\"" + hash + ".zip\"");
  EXPECT_EQ(dl.Header("x-sample-zip-password"), "quarbilo");
  EXPECT_EQ(Unzipped(dl), "1 dropper.exe\n" + bytes);

  // Each row gives method, path, request body, expected status and error text. "QUJD=QUJD" has
  // padding in the middle and "QUJ" lacks its fourth character. Ids ending in "dead" are well
  // formed, so they get past the id check and reach the lookup, unlike "nope".
  Expect(*s, admin,
         {
             {"POST", nodes, R"({"data_base64":""})", 400, "no bytes supplied"},
             {"POST", nodes, R"({"data_base64":"not base64!"})", 400, "data_base64 is not valid base64"},
             {"POST", nodes, R"({"data_base64":"QUJD=QUJD"})", 400, "data_base64 is not valid base64"},
             {"POST", nodes, R"({"data_base64":"QUJ"})", 400, "data_base64 is not valid base64"},
             {"POST", nodes, R"({"data":"QUJD"})", 400,
              "unknown field \"data\" \u2014 this endpoint does not accept it; it would previously have been ignored silently"},
             {"POST", nodes, "", 400, "invalid request body"},
             {"POST", "/api/v1/samples/ingest/", R"({"data_base64":""})", 400, "no bytes supplied"},
             {"GET", "/api/v1/graph/nodes/nope/samples/", "", 400, "invalid node id"},
             {"POST", "/api/v1/graph/nodes/nope/samples/", R"({"data_base64":"QUJD"})", 400, "invalid node id"},
             {"POST", "/api/v1/graph/nodes/nope/samples/pull/", "", 400, "invalid node id"},
             {"GET", "/api/v1/samples/nope/download/", "", 400, "invalid sample id"},
             {"DELETE", "/api/v1/samples/nope/", "", 400, "invalid sample id"},
             {"GET", "/api/v1/samples/6f1c1c1e-0000-4000-8000-00000000dead/download/", "", 404, "not found"},
             {"DELETE", "/api/v1/samples/6f1c1c1e-0000-4000-8000-00000000dead/", "", 404, "not found"},
             {"POST", "/api/v1/graph/nodes/6f1c1c1e-0000-4000-8000-00000000dead/samples/", R"({"data_base64":"QUJD"})",
              500, "samplestore: node not found in tenant"},
             {"PUT", "/api/v1/samples/storage/", R"({"enabled":"yes"})", 400, "invalid request body"},
         });
  // Padding and surrounding white space are accepted.
  probe::Reply padded = s->Do("POST", nodes, admin, R"({"data_base64":"  QUI=\n"})");
  // "QUI=" decodes to the two bytes "AB"; the blanks and the JSON-escaped newline around it are
  // dropped first.
  ASSERT_EQ(padded.status, 201) << padded.body;
  EXPECT_EQ(Body(padded)["size_bytes"], 2);

  // A member may read and download but not write; only an administrator switches storage.
  AddOperator(*s, "6f1c1c1e-1111-4c1c-8c1c-000000000001", "member@example.com");
  auto member = SignIn(*s, "member@example.com");
  // At this point the member has no role row: switching storage is refused while listing works.
  Expect(*s, member, {{"PUT", "/api/v1/samples/storage/", "{}", 403, "org_admin role required"}}, "member");
  EXPECT_EQ(s->Do("GET", nodes, member).status, 200);
  // Gives the member a read permission on its own tenant. Time stamps, tlp and archived are copied
  // from the user's row, so one statement fills the required columns on both databases.
  s->Sql("INSERT INTO role_assignments (id, created_at, updated_at, tlp, archived, scope_type, scope_id, permission, "
         "role_assignment_user) SELECT '10000000-0000-4000-8000-0000000000e2', created_at, updated_at, tlp, archived, "
         "'org_read', user_tenant, 'r', id FROM users WHERE email = 'member@example.com'");
  // A new session follows each change to the user, so the checks do not depend on whether a
  // running session notices it.
  auto reader = SignIn(*s, "member@example.com");
  Expect(*s, reader,
         {{"POST", nodes, R"({"data_base64":"QUJD"})", 403, "write permission required"},
          {"POST", "/api/v1/samples/ingest/", R"({"data_base64":"QUJD"})", 403, "write permission required"},
          {"POST", nodes + "pull/", "", 403, "write permission required"},
          {"DELETE", "/api/v1/samples/" + id + "/", "", 403, "write permission required"}},
         "reader");
  EXPECT_EQ(s->Do("GET", nodes, reader).status, 200);
  EXPECT_EQ(s->Do("GET", "/api/v1/samples/" + id + "/download/", reader).status, 200);
  // Without a tenant every route answers 401 first.
  s->Sql("UPDATE users SET user_tenant = NULL WHERE email = 'member@example.com'");
  // The paths use "nope" as id, which answers 400 for a user with a tenant. Getting 401 here
  // proves that the tenant is checked before the id is parsed.
  auto orphan = SignIn(*s, "member@example.com");
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/samples/storage/"}, {"PUT", "/api/v1/samples/storage/"}, {"POST", "/api/v1/samples/ingest/"},
           {"GET", "/api/v1/graph/nodes/nope/samples/"}, {"POST", "/api/v1/graph/nodes/nope/samples/"},
           {"POST", "/api/v1/graph/nodes/nope/samples/pull/"}, {"GET", "/api/v1/samples/nope/download/"},
           {"DELETE", "/api/v1/samples/nope/"}}) {
    probe::Reply r = s->Do(method, path, orphan, "{}");
    EXPECT_EQ(r.status, 401) << method << " " << path;
    EXPECT_EQ(ErrorText(r), "no tenant context") << method << " " << path;
  }

  // Deleting removes the row and its object.
  probe::Reply gone = s->Do("DELETE", "/api/v1/samples/" + id + "/", admin);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, R"({"status":"deleted"})");
  // With the row gone this is 404. A row whose object is missing answers 410 instead, as the test
  // of the lost object shows.
  EXPECT_EQ(s->Do("GET", "/api/v1/samples/" + id + "/download/", admin).status, 404);
  // With SQLite the default store is a directory that can be looked into; with PostgreSQL it is
  // memory, so there are no files to count.
  if (GetParam() == "sqlite") {
    size_t files = 0;
    // The boolean adds 1 for a regular file and 0 for a directory.
    for (const auto& e : fs::recursive_directory_iterator(s->process().dir() + "/blobs")) files += e.is_regular_file();
    EXPECT_EQ(files, 1u) << "only the padded upload's object is left";
  }
}

// One request body is sent three times: refused while storage is off, then creating the node and
// sample, then finding both again.
TEST_P(SamplesE2E, IngestFindsOrMakesTheHashNode) {
  auto s = Start();
  auto admin = SignIn(*s);
  const std::string bytes = "ingested bytes \x01\x02";
  const std::string hash = Sha256(bytes);
  // The file name climbs out of its directory on purpose; just its last segment, "evil", may
  // appear in the answer.
  const json body{{"data_base64", probe::Base64(bytes)}, {"filename", "../../etc/cron.d/evil"}, {"content_type", "application/x-sh"}};
  // Storage off: refused, and no node is left behind.
  probe::Reply off = s->Do("POST", "/api/v1/samples/ingest/", admin, body.dump());
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(s->Sql("SELECT count(*) FROM graph_nodes WHERE type_name = 'hbi'"), "0");
  Storage(*s, admin, true);
  probe::Reply first = s->Do("POST", "/api/v1/samples/ingest/", admin, body.dump());
  ASSERT_EQ(first.status, 201) << first.body;
  json j = Body(first);
  const std::string node = j["node_id"];
  // The ingest answer carries the node id twice, at the top and inside the sample, and the two
  // have to agree.
  EXPECT_EQ(j["sample"]["node_id"], node);
  EXPECT_EQ(j["sample"]["original_filename"], "evil");
  EXPECT_EQ(j["sample"]["content_type"], "application/x-sh");
  probe::Reply n = s->Do("GET", "/api/v1/graph/nodes/" + node, admin);
  json nj = Body(n);
  // The request names no tlp, so this is the level the server gives a node it makes itself.
  EXPECT_EQ(nj["tlp"], "amber");
  EXPECT_EQ(nj["type_name"], "hbi");
  EXPECT_EQ(nj["properties"]["value"], hash);
  EXPECT_EQ(nj["properties"]["hash_type"], "sha256");
  probe::Reply second = s->Do("POST", "/api/v1/samples/ingest/", admin, body.dump());
  ASSERT_EQ(second.status, 201);
  // Equal bodies mean that both the node id and the sample row were found again.
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(s->Sql("SELECT count(*) FROM graph_nodes WHERE type_name = 'hbi'"), "1");

  // A content type is kept as given: one with a control character is refused
  // on both upload routes, and nothing is stored.
  for (const std::string path : {std::string("/api/v1/samples/ingest/"), "/api/v1/graph/nodes/" + node + "/samples/"}) {
    // The cases cover a line break that could start a new header, a low control character, and
    // 0x7f, which a check for codes below 0x20 would miss.
    for (const char* type : {"text/html\r\nX-Injected: 1", "text/plain\x01", "a\x7f"}) {
      json bad = body;
      bad["content_type"] = type;
      // These bytes have not been stored before, so the de-duplication cannot answer with an
      // existing row before the type is looked at.
      bad["data_base64"] = probe::Base64(std::string("typed ") + type);
      probe::Reply r = s->Do("POST", path, admin, bad.dump());
      EXPECT_EQ(r.status, 400) << path << " " << r.body;
      EXPECT_EQ(ErrorText(r), "content_type must not contain control characters") << path;
    }
  }
  EXPECT_EQ(s->Sql("SELECT count(*) FROM node_samples"), "1");

  // File names are metadata only: the last segment, without control characters.
  const std::string node2 = Node(*s, admin, std::string(64, 'b'));
  // A stored value of "x.bin" marks the cases where the server falls back to the hash plus ".bin";
  // the hash is not known until the loop has made the bytes.
  struct Case {
    std::string given, stored;
  };
  int k = 0;
  // A backslash separates segments just like a slash. "a/b/.." ends in "..", which is no usable
  // name, so the hash takes its place. In the last case the tab and the newline are dropped and
  // the rest is joined.
  for (const Case& c : std::vector<Case>{{"..\\..\\win.ini", "win.ini"}, {"a/b/..", "x.bin"}, {"tab\tname\n.txt", "tabname.txt"}}) {
    // The counter makes the bytes differ. With equal bytes the second upload would return the
    // first row and its name.
    const std::string b = "name case " + std::to_string(++k);
    probe::Reply r = Upload(*s, admin, node2, b, c.given);
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string want = c.stored == "x.bin" ? Sha256(b) + ".bin" : c.stored;
    EXPECT_EQ(Body(r)["original_filename"], want) << c.given;
    probe::Reply dl = s->Do("GET", "/api/v1/samples/" + Body(r)["id"].get<std::string>() + "/download/", admin);
    // The cleaned name is also the entry name inside the downloaded archive.
    EXPECT_EQ(Unzipped(dl), "1 " + want + "\n" + b);
  }
}

TEST_P(SamplesE2E, SizeBoundsAndTheOtherRoutesKeepTheBodyLimit) {
  auto s = Start();
  auto admin = SignIn(*s);
  Storage(*s, admin, true);
  const std::string node = Node(*s, admin, std::string(64, 'c'));
  // 104857600 is 100 times 1024 times 1024, the largest sample accepted; the bound is inclusive.
  std::string big(104857600, 'z');
  big[0] = 'P';
  probe::Reply ok = Upload(*s, admin, node, big);
  ASSERT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(Body(ok)["size_bytes"], 104857600);
  // One byte more turns into 139810136 base64 characters, still below the 150 MiB used further
  // down. The refusal therefore comes from the sample size check, with its own text, and not from
  // the body limit.
  big.push_back('!');
  probe::Reply over = Upload(*s, admin, node, big);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(ErrorText(over), "sample exceeds the maximum size (104857601 bytes; max 104857600)");
  // Ingest refuses it before making a node.
  probe::Reply ingest = s->Do("POST", "/api/v1/samples/ingest/", admin, json{{"data_base64", probe::Base64(big)}}.dump());
  EXPECT_EQ(ingest.status, 413);
  // The one node is the one this test created itself.
  EXPECT_EQ(s->Sql("SELECT count(*) FROM graph_nodes WHERE type_name = 'hbi'"), "1");
  // Gives the memory back before two more very large bodies are built.
  big.clear();
  big.shrink_to_fit();
  // A body past the upload routes' own limit is refused before it is read, and
  // every other route keeps the server's limit (64 MiB).
  std::string huge = R"({"data_base64":")" + std::string(150u << 20, 'A') + R"("})";
  EXPECT_EQ(s->Do("POST", "/api/v1/graph/nodes/" + node + "/samples/", admin, huge).status, 413);
  // 65 MiB is just over the general limit yet about half of what the upload route accepted above,
  // so the larger limit does not reach this route.
  std::string node_body = R"({"type_name":"hbi","properties":{"value":")" + std::string(65u << 20, 'a') + R"("}})";
  EXPECT_EQ(s->Do("POST", "/api/v1/graph/nodes", admin, node_body).status, 413);
}

// The order matters: refusals without keys come first, then the keys are configured, then the
// successful pulls, then the failing ones. The audit count near the end adds up all of them.
TEST_P(SamplesE2E, PullsFromTheRepositories) {
  auto s = Start();
  auto admin = SignIn(*s);
  Storage(*s, admin, true);
  const std::string bazaar = "bazaar sample bytes", triage = "triage sample bytes";
  const std::string mb_hash = Sha256(bazaar), tr_hash = Sha256(triage);
  const std::string mb_node = Node(*s, admin, mb_hash), tr_node = Node(*s, admin, tr_hash);
  // An empty body pulls from MalwareBazaar; a source in the body selects the repository.
  auto pull = [&](const std::string& node, const std::string& body) {
    return s->Do("POST", "/api/v1/graph/nodes/" + node + "/samples/pull/", admin, body);
  };
  const std::string key_text =
      "configure the source's API key under Integrations first (MalwareBazaar \u2192 OSINT feeds, Triage \u2192 IOC Enrichment)";
  // No key is configured yet, but this node is refused for its hash and not for the key, so the
  // hash is checked first.
  const std::string md5_node = Node(*s, admin, "0123456789abcdef0123456789ABCDEF", "md5");
  // The node claims to be sha256 but its value is no hash; the refusal shows that the value is
  // examined.
  const std::string no_hash = Node(*s, admin, "not-a-hash-value-x20", "sha256");
  // " Hatching " gets the missing-key text and not the unsupported-source one, so it counts as
  // Triage, with blanks trimmed.
  Expect(*s, admin,
         {{"POST", "/api/v1/graph/nodes/" + mb_node + "/samples/pull/", "", 400, key_text},
          {"POST", "/api/v1/graph/nodes/" + tr_node + "/samples/pull/", R"({"source":" Hatching "})", 400, key_text},
          {"POST", "/api/v1/graph/nodes/" + mb_node + "/samples/pull/", R"({"source":"virustotal"})", 400,
           "unsupported pull source (malwarebazaar or triage)"},
          {"POST", "/api/v1/graph/nodes/" + md5_node + "/samples/pull/", "", 400, "MalwareBazaar needs a sha256 hash"},
          {"POST", "/api/v1/graph/nodes/" + no_hash + "/samples/pull/", R"({"source":"triage"})", 400,
           "node has no md5/sha1/sha256 hash to pull"},
          {"POST", "/api/v1/graph/nodes/6f1c1c1e-0000-4000-8000-00000000dead/samples/pull/", "", 404, "node not found"},
          {"POST", "/api/v1/graph/nodes/" + mb_node + "/samples/pull/", R"({"sorce":"mb"})", 400,
           "unknown field \"sorce\" \u2014 this endpoint does not accept it; it would previously have been ignored silently"}});

  // The two keys live in different settings, as key_text tells the user. The server's key and the
  // one given to the fake must match for a pull to succeed.
  ASSERT_EQ(s->Do("PUT", "/api/v1/feeds/config/", admin, R"({"malwarebazaar_api_key":"mb-key-1"})").status, 200);
  ASSERT_EQ(s->Do("PUT", "/api/v1/enrichment/config/", admin, R"({"bundled_secrets":{"triage":"tr-key-1"}})").status, 200);
  fake_.Key("mb", "mb-key-1");
  fake_.Key("triage", "tr-key-1");

  // MalwareBazaar: a ZipCrypto archive; an empty body pulls from it.
  fake_.Sample("mb", mb_hash, File("mb.zip", Zip({{"payload.dll", bazaar}}, ZIP_EM_TRAD_PKWARE)));
  probe::Reply mb = pull(mb_node, "");
  ASSERT_EQ(mb.status, 201) << mb.body;
  EXPECT_EQ(Body(mb)["source"], "malwarebazaar");
  EXPECT_EQ(Body(mb)["original_filename"], "payload.dll");
  EXPECT_EQ(Body(mb)["content_type"], "application/octet-stream");
  EXPECT_EQ(Body(mb)["sha256"], mb_hash);
  EXPECT_EQ(s->Sql("SELECT count(*) FROM audit_logs WHERE action = 'sample_pull' AND resource_type = 'NodeSample' "
                   "AND resource_id = '" + Body(mb)["id"].get<std::string>() + "'"),
            "1");
  // The same bytes again: the existing row, and another audit row.
  EXPECT_EQ(pull(mb_node, R"({"source":"MB"})").body, mb.body);
  // A pull that finds its bytes already stored is still recorded.
  EXPECT_EQ(s->Sql("SELECT count(*) FROM audit_logs WHERE action = 'sample_pull'"), "2");

  // Triage: an AES archive of two entries gives the first only.
  fake_.Sample("triage", tr_hash, File("tr.zip", Zip({{"first.bin", triage}, {"second.bin", "other"}}, ZIP_EM_AES_256)));
  probe::Reply tr = pull(tr_node, R"({"source":"triage"})");
  ASSERT_EQ(tr.status, 201) << tr.body;
  EXPECT_EQ(Body(tr)["source"], "triage");
  EXPECT_EQ(Body(tr)["original_filename"], "first.bin");
  probe::Reply dl = s->Do("GET", "/api/v1/samples/" + Body(tr)["id"].get<std::string>() + "/download/", admin);
  // The sample is packed anew for the download: an AES archive of two entries came in, and a
  // ZipCrypto archive with one goes out.
  EXPECT_EQ(Unzipped(dl), "1 first.bin\n" + triage);

  // A Triage download that is no archive is the sample itself, named by the hash.
  const std::string raw = "raw triage bytes";
  const std::string raw_node = Node(*s, admin, Sha256(raw));
  fake_.Sample("triage", Sha256(raw), File("raw.bin", raw));
  probe::Reply plain = pull(raw_node, R"({"source":"triage"})");
  ASSERT_EQ(plain.status, 201) << plain.body;
  EXPECT_EQ(Body(plain)["original_filename"], Sha256(raw) + ".bin");

  // Refusals of the repositories and of their archives answer 502.
  const std::string a = std::string(64, '1'), b = std::string(64, '2'), c = std::string(64, '3'),
                    d = std::string(64, '4'), e = std::string(64, '5'), f = std::string(64, '6');
  // Each hash selects what the fake will answer. Nothing is registered for a, so both repositories
  // report it as missing.
  for (const auto& h : {a, b, c, d, e, f}) (void)Node(*s, admin, h);
  // Bytes that are no archive are an error from MalwareBazaar, whereas the Triage pull above took
  // them as the sample.
  fake_.Sample("mb", b, File("notzip", "PK but not a zip"));
  fake_.Sample("mb", c, File("plain.zip", Zip({{"x", "unencrypted"}}, ZIP_EM_NONE)));
  // A zip bomb: an entry that inflates past the sample maximum.
  fake_.Sample("mb", d, File("bomb.zip", Zip({{"bomb", std::string(104857601, '\0')}}, ZIP_EM_TRAD_PKWARE)));
  fake_.Sample("mb", e, File("traversal.zip", Zip({{"../../../etc/passwd", "traversal"}}, ZIP_EM_TRAD_PKWARE)));
  // Searches the properties as text; the cast lets the same query run on both databases. It relies
  // on each hash occurring in a single node.
  auto node_of = [&](const std::string& hash) {
    return s->Sql("SELECT id FROM graph_nodes WHERE CAST(properties AS TEXT) LIKE '%" + hash + "%'");
  };
  struct Refusal {
    std::string hash, body, text;
  };
  // An empty body means MalwareBazaar. The bomb inflates to 104857601 bytes, one past the maximum;
  // from a repository this answers 502, while a direct upload of that size answers 413.
  for (const Refusal& r : std::vector<Refusal>{
           {a, "", "MalwareBazaar: file_not_found"},
           {b, "", "unreadable sample archive"},
           {d, "", "sample exceeds the size cap"},
           {a, R"({"source":"triage"})", "Triage: sample not found"},
       }) {
    probe::Reply got = pull(node_of(r.hash), r.body);
    EXPECT_EQ(got.status, 502) << r.text << ": " << got.body;
    EXPECT_EQ(ErrorText(got), r.text);
  }
  // Compared by its beginning only, so the wording after the prefix may vary.
  probe::Reply unenc = pull(node_of(c), "");
  EXPECT_EQ(unenc.status, 502);
  EXPECT_TRUE(ErrorText(unenc).starts_with("extracting sample: ")) << unenc.body;
  // A path in an entry name is no reason for refusal: the pull succeeds and keeps the last
  // segment.
  probe::Reply trav = pull(node_of(e), "");
  ASSERT_EQ(trav.status, 201) << trav.body;
  EXPECT_EQ(Body(trav)["original_filename"], "passwd");
  fake_.Key("triage", "another-key");
  // The sample of this node is already stored, yet the pull fails, so the repository is asked
  // before any existing row is used.
  probe::Reply unauth = pull(tr_node, R"({"source":"triage"})");
  EXPECT_EQ(unauth.status, 502);
  EXPECT_EQ(ErrorText(unauth), "Triage search HTTP 401 Unauthorized");
  // Storage switched off: the repository's bytes are not kept.
  Storage(*s, admin, false);
  // The fake accepts the server's key again, so the refusal that follows is due to the storage
  // switch and not to the repository.
  fake_.Key("triage", "tr-key-1");
  probe::Reply stored_off = pull(raw_node, R"({"source":"triage"})");
  EXPECT_EQ(stored_off.status, 400);
  // Five pulls succeeded: MalwareBazaar twice, the AES archive, the raw bytes and the traversal
  // name. Refused pulls write no audit row.
  EXPECT_EQ(s->Sql("SELECT count(*) FROM audit_logs WHERE action = 'sample_pull'"), "5");
  // Checked last so that it covers the requests made throughout the test.
  for (const auto& r : fake_.Requests()) EXPECT_TRUE(r["problems"].empty()) << r.dump();
}

// The WinZip AES version (1: AE-1, 2: AE-2) that the first AES extra field of
// an archive gives; 0 when it has none.
int AesVendorVersion(const std::string& zip) {
  // The field starts with its id 0x9901 and length 7, both low byte first. The explicit length 4
  // keeps the closing zero byte in the search text. For 01 99 07 00 02 00 'A' 'E' the result is 2.
  const size_t at = zip.find(std::string("\x01\x99\x07\x00", 4));
  // The version takes offsets 4 and 5 and the letters 6 and 7, so eight bytes have to be there.
  // Checking the letters rules out a chance match in compressed data.
  if (at == std::string::npos || at + 8 > zip.size() || zip.compare(at + 6, 2, "AE") != 0) return 0;
  return static_cast<unsigned char>(zip[at + 4]) | static_cast<unsigned char>(zip[at + 5]) << 8;
}

// A file that cannot be opened gives an empty string, for which AesVendorVersion returns 0. An
// archive 7zz failed to write is thus caught by the fixture check below.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// AE-2 archives (no CRC stored; the authentication code holds the entry's
// integrity) as an outside tool writes them, stored and deflated, pulled from
// Triage; an altered byte and a wrong password are refused.
TEST_P(SamplesE2E, AE2ArchivesOfAnOutsideToolAreReadAndAuthenticated) {
  auto s = Start();
  auto admin = SignIn(*s);
  Storage(*s, admin, true);
  ASSERT_EQ(s->Do("PUT", "/api/v1/enrichment/config/", admin, R"({"bundled_secrets":{"triage":"tr-key-1"}})").status, 200);
  fake_.Key("triage", "tr-key-1");
  std::string big;
  for (int i = 0; i < 300; ++i) big += "MZ section " + std::to_string(i) + " of the AE-2 sample; ";
  // 7zz stores the short one and deflates the long one.
  auto seal = [&](const std::string& name, const std::string& bytes, const std::string& password) {
    File(name, bytes);
    const std::string zip = name + "." + password + ".zip";
    // Changing into the directory first makes 7zz record the bare file name, which is later
    // compared with original_filename.
    ShellOut("cd '" + scratch_ + "' && 7zz a -tzip -mem=AES256 -p" + password + " '" + zip + "' '" + name + "' 2>&1");
    return scratch_ + "/" + zip;
  };
  struct Case {
    std::string name, bytes;
  };
  for (const Case& c : {Case{"short.bin", "tiny AE-2 sample"}, Case{"long.exe", big}}) {
    const std::string path = seal(c.name, c.bytes, "quarbilo");
    // Guards the test itself: with an AE-1 archive the pulls could pass without covering AE-2.
    ASSERT_EQ(AesVendorVersion(ReadAll(path)), 2) << c.name << ": the fixture is not AE-2";
    const std::string hash = Sha256(c.bytes);
    const std::string node = Node(*s, admin, hash);
    fake_.Sample("triage", hash, path);
    probe::Reply got = s->Do("POST", "/api/v1/graph/nodes/" + node + "/samples/pull/", admin, R"({"source":"triage"})");
    ASSERT_EQ(got.status, 201) << c.name << ": " << got.body;
    EXPECT_EQ(Body(got)["sha256"], hash);
    EXPECT_EQ(Body(got)["original_filename"], c.name);
    probe::Reply dl = s->Do("GET", "/api/v1/samples/" + Body(got)["id"].get<std::string>() + "/download/", admin);
    EXPECT_EQ(Unzipped(dl), "1 " + c.name + "\n" + c.bytes);
  }

  // One byte of the encrypted content altered; the same archive under another password.
  std::string altered = ReadAll(seal("altered.exe", big, "quarbilo"));
  // A local file header has 30 fixed bytes, followed by the name and the extra field, whose
  // lengths are at offsets 26 and 28, low byte first. The name "altered.exe" adds 11, and the sum
  // is where the entry's data starts.
  const size_t data = 30 + (static_cast<unsigned char>(altered[26]) | static_cast<unsigned char>(altered[27]) << 8) +
                      (static_cast<unsigned char>(altered[28]) | static_cast<unsigned char>(altered[29]) << 8);
  // AES-256 data begins with a 16-byte salt and a 2-byte verifier. Flipping a bit in the sixth
  // byte after them leaves the password acceptable, so just the authentication code can reveal the
  // change.
  altered[data + 16 + 2 + 5] ^= 0x01;  // past the salt and the password verifier
  const std::string wrong = seal("wrong.exe", big + "!", "not-the-password");
  for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
           {File("altered.zip", altered), "reading sample: authentication code mismatch"},
           {wrong, "extracting sample: Wrong password provided"}}) {
    // The hash is taken from the path, not from the content: it serves as a distinct, well-formed
    // key under which the fake offers the archive.
    const std::string hash = Sha256(path);
    const std::string node = Node(*s, admin, hash);
    fake_.Sample("triage", hash, path);
    probe::Reply got = s->Do("POST", "/api/v1/graph/nodes/" + node + "/samples/pull/", admin, R"({"source":"triage"})");
    EXPECT_EQ(got.status, 502) << path << ": " << got.body;
    EXPECT_EQ(ErrorText(got), text);
  }
  // The two good archives; the refused ones leave no row.
  EXPECT_EQ(s->Sql("SELECT count(*) FROM node_samples"), "2");
}

TEST_P(SamplesE2E, ALostObjectAnswersGoneUntilTheBytesComeAgain) {
  // The directory store on SQLite (the local deployment), memory on PostgreSQL
  // (hosted without a store); the object is lost behind the rows' back.
  auto s = Start();
  auto admin = SignIn(*s);
  Storage(*s, admin, true);
  const std::string bytes = "bytes that will be lost";
  const std::string node = Node(*s, admin, Sha256(bytes));
  probe::Reply up = Upload(*s, admin, node, bytes, "lost.bin");
  ASSERT_EQ(up.status, 201) << up.body;
  const std::string id = Body(up)["id"];
  // Remembered to show later that the new upload fills the old object's place and does not create
  // another.
  const std::string key_before = s->Sql("SELECT object_key FROM node_samples");
  if (GetParam() == "sqlite") {
    fs::remove_all(s->process().dir() + "/blobs");
  } else {
    // A restart empties the memory store while the database keeps its rows, which has the same
    // effect as deleting the directory.
    ASSERT_TRUE(s->Restart());
    admin = SignIn(*s);
  }
  probe::Reply gone = s->Do("GET", "/api/v1/samples/" + id + "/download/", admin);
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(ErrorText(gone),
            "sample bytes are no longer available (storage was non-durable or the sample expired) \u2014 re-pull or "
            "re-upload the sample");
  // The row outlives its object and stays in the list.
  EXPECT_EQ(Body(s->Do("GET", "/api/v1/graph/nodes/" + node + "/samples/", admin))["samples"].size(), 1u);
  // Sending the same bytes repairs the existing row: id, object key and first file name are kept,
  // and "new-name.bin" is ignored.
  probe::Reply back = Upload(*s, admin, node, bytes, "new-name.bin");
  ASSERT_EQ(back.status, 201) << back.body;
  EXPECT_EQ(Body(back)["id"], id);
  EXPECT_EQ(Body(back)["original_filename"], "lost.bin");
  EXPECT_EQ(s->Sql("SELECT object_key FROM node_samples"), key_before);
  EXPECT_EQ(Unzipped(s->Do("GET", "/api/v1/samples/" + id + "/download/", admin)), "1 lost.bin\n" + bytes);
  // A purged row is refused on opening and passed over by the de-duplication.
  s->Sql("UPDATE node_samples SET purged_at = updated_at");
  // The object was restored just above, so this 410 comes from purged_at alone and has a different
  // text from the lost object's.
  probe::Reply purged = s->Do("GET", "/api/v1/samples/" + id + "/download/", admin);
  EXPECT_EQ(purged.status, 410);
  EXPECT_EQ(ErrorText(purged), "sample bytes have been purged");
  probe::Reply fresh = Upload(*s, admin, node, bytes);
  ASSERT_EQ(fresh.status, 201);
  // The purged row is not revived; the upload makes a second row beside it.
  EXPECT_NE(Body(fresh)["id"], id);
  EXPECT_EQ(s->Sql("SELECT count(*) FROM node_samples"), "2");
}

TEST_P(SamplesE2E, StartUpChoosesTheStoreAndTheConfigurationShowsIt) {
  // Declared before the servers, so it is destroyed after them and they do not lose their store
  // while running.
  testsupport::S3rverProcess s3;
  ASSERT_TRUE(s3.ready());
  // Both databases run as a hosted deployment here, so the choice of store follows from the
  // endpoint flag and not from the backend's default.
  auto s = Start({"--blob-minio-endpoint", s3.Endpoint(), "--blob-minio-access-key", "S3RVER",
                  "--blob-minio-secret-key", "S3RVER", "--blob-minio-bucket", "nq-e2e", "--blob-minio-ssl=false",
                  "--deployment", "hosted", "--sqlite-dsn", "file:e2e?mode=memory&cache=shared"});
  ASSERT_TRUE(s->ready());
  // Taken before any request of this test, so the checks on it concern the start-up log.
  const std::string err = s->process().Stderr();
  EXPECT_NE(err.find("level=INFO msg=\"blob store: MinIO backend\" endpoint=" + s3.Endpoint() + " bucket=nq-e2e"),
            std::string::npos)
      << err;
  auto admin = SignIn(*s);
  probe::Reply cfg = s->Do("GET", "/api/v1/admin/config/", admin);
  ASSERT_EQ(cfg.status, 200) << cfg.body;
  EXPECT_EQ(Body(cfg)["blob_store"], "MinIO/S3 (" + s3.Endpoint() + ", bucket=nq-e2e)");
  // Searches the start-up log for the key at the end of a quoted value.
  EXPECT_EQ(err.find("S3RVER\""), std::string::npos);
  Storage(*s, admin, true);
  const std::string bytes(3 << 20, 'q');
  const std::string node = Node(*s, admin, Sha256(bytes));
  probe::Reply up = Upload(*s, admin, node, bytes, "in-s3.bin");
  ASSERT_EQ(up.status, 201) << up.body;
  // s3rver keeps several files per object; the one with the content ends in this suffix, so
  // counting just those gives the number of objects.
  size_t objects = 0;
  for (const auto& f : fs::recursive_directory_iterator(s3.dir() + "/nq-e2e")) {
    objects += f.path().filename().string().ends_with("._S3rver_object");
  }
  EXPECT_EQ(objects, 1u);
  EXPECT_EQ(Unzipped(s->Do("GET", "/api/v1/samples/" + Body(up)["id"].get<std::string>() + "/download/", admin)),
            "1 in-s3.bin\n" + bytes);

  // The default choice of this backend's deployment.
  auto plain = Start();
  // The PostgreSQL text is just the start of its warning, so the rest of the message may change
  // freely.
  const std::string line = GetParam() == "sqlite" ? "level=INFO msg=\"blob store: filesystem backend\" dir=./blobs"
                                                  : "level=WARN msg=\"blob store: hosted deployment without --blob-minio-endpoint";
  EXPECT_NE(plain->process().Stderr().find(line), std::string::npos) << plain->process().Stderr();
  // This is a second server, so it needs a sign-in of its own.
  probe::Reply pc = plain->Do("GET", "/api/v1/admin/config/", SignIn(*plain));
  EXPECT_EQ(Body(pc)["blob_store"], GetParam() == "sqlite" ? "Local filesystem (./blobs)"
                                                           : "in-memory (non-durable \u2014 tests / unconfigured deployment)");
}

// Runs each test once per database and ends its name with it, as in
// PullsFromTheRepositories/sqlite. The tests compare GetParam with these exact words to decide
// which store to expect.
INSTANTIATE_TEST_SUITE_P(Backends, SamplesE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
