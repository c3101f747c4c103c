/*
 * Runs the ledger client against the fixture's server and checks what it accepts, refuses and
 * remembers. VerifiedSet and VerifiedGet check the server's answers against a trusted state, kept
 * in a file under state_ that outlives each client, so dropping a client and connecting again
 * continues from the last verified transaction. Several tests go round the client: they open a
 * Database directly, edit the server's SQLite file with Sql, or damage the trusted file. Entry
 * hashes chain each entry to the one before it, leaf hashes are made from them, and the tree over
 * the leaves gives the root that is compared.
 */
#include "ledger/merkle.h"
#include "ledger/store.h"
#include "ledger/trusted_state.h"
#include "ledger_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace nq::ledger {
namespace {

using testing::LedgerServerTest;

std::string Hex(std::string_view bytes) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  // Read as unsigned, since a byte such as 0xff held in a signed char would give a negative index
  // into the digits.
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// SQLite blob literals, so that edited columns keep the blob type and any byte can be written:
// "forged" becomes X'666f72676564'.
std::string Blob(const Hash& h) { return "X'" + HashHex(h) + "'"; }
std::string Blob(std::string_view s) { return "X'" + Hex(s) + "'"; }

using testing::kCtx;

TEST_F(LedgerServerTest, VerifiedWritesAndReadsReachAcrossClientRestarts) {
  {
    auto c = Connect();
    ASSERT_TRUE(c);
    for (int i = 1; i <= 3; ++i) {
      auto h = c->VerifiedSet(kCtx, "k" + std::to_string(i), "value " + std::to_string(i));
      ASSERT_TRUE(h.ok()) << h.error().Message();
      // Transaction ids count from 1 in a new database, without gaps.
      EXPECT_EQ(h->id, i);
    }
  }
  auto c = Connect();
  ASSERT_TRUE(c);
  // The file is chosen by server id and database, so this second client finds the state left by
  // the first.
  const std::string path = TrustedStatePath(state_, c->server_id(), "defaultdb");
  auto t = LoadTrusted(path);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  // Loaded before this client has read or written an entry, so the 3 must come from the first
  // client's saves.
  EXPECT_EQ(t->tx, 3u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the state; the mask strips the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto e = c->VerifiedGet(kCtx, 2);
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(e->key, "k2");
  EXPECT_EQ(e->value, "value 2");
  auto missing = c->VerifiedGet(kCtx, 9);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("tx 9 not found"), std::string::npos) << missing.error().Message();
  auto state = c->CurrentState(kCtx);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->tx, 3);
  // The root reported by the server must equal the one the client saved for the same transaction.
  EXPECT_EQ(state->root_hex, HashHex(t->root));
  ASSERT_EQ(::stat(data_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data_ + "/defaultdb.ledger").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LedgerServerTest, LoginsDatabasesAndScans) {
  auto bad = Client::Open(kCtx, Options(), kUser, "wrong", "defaultdb");
  ASSERT_FALSE(bad.ok());
  // The message does not say whether the name or the password was wrong.
  EXPECT_EQ(bad.error().Message(), "invalid user name or password");
  EXPECT_FALSE(Client::Open(kCtx, Options(), "someone", kPassword, "defaultdb").ok());
  EXPECT_FALSE(Client::Open(kCtx, Options(), kUser, kPassword, "nosuchdb").ok());

  auto c = Connect();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->CreateDatabase(kCtx, "c_one").ok());
  Error again = c->CreateDatabase(kCtx, "c_one");
  EXPECT_EQ(again.Message(), "database c_one already exists");
  EXPECT_EQ(c->UseDatabase(kCtx, "c_two").Message(), "database c_two does not exist");
  // A name that could lead out of the data directory is refused.
  EXPECT_FALSE(c->CreateDatabase(kCtx, "../escape").ok());
  ASSERT_TRUE(c->UseDatabase(kCtx, "c_one").ok());
  // Four writes take transactions 1 to 4. share:a is written as 2 and again as 4, so the scan
  // shows it once, with 4, and the whole database has three keys.
  for (const char* k : {"share:b", "share:a", "invite:x", "share:a"}) ASSERT_TRUE(c->VerifiedSet(kCtx, k, k).ok());
  auto rows = c->Scan(kCtx, "share:");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].key, "share:a");
  EXPECT_EQ((*rows)[0].tx_id, 4);  // the latest write of a key
  EXPECT_EQ((*rows)[1].key, "share:b");
  auto all = c->Scan(kCtx, "");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);
  // Each database has its own tree: defaultdb is still empty.
  ASSERT_TRUE(c->UseDatabase(kCtx, "defaultdb").ok());
  EXPECT_EQ(c->CurrentState(kCtx)->tx, 0);
}

TEST_F(LedgerServerTest, ScanPagesAndPrefixBounds) {
  auto db = Database::Open(root_ + "/pages.ledger", "pages");
  ASSERT_TRUE(db.ok()) << db.error().Message();
  // The prefix ends in 0xff, so its upper bound cannot be made by adding one to the last byte. "p"
  // sorts before the range and "q" after it, and neither may appear.
  const std::string ff = "p\xff";
  for (std::string k : {std::string("p\xff\xff"), ff + "a", ff, std::string("q"), std::string("p")}) {
    ASSERT_TRUE((*db)->Set(k, "v", 0).ok());
  }
  std::vector<std::string> seen;
  std::string after;
  bool more = true;
  while (more) {
    // One row a page forces the paging: a null start means the beginning, and later calls pass the
    // last key seen, which must not be returned again or the loop would repeat it.
    auto page = (*db)->Scan(ff, seen.empty() ? nullptr : &after, 1, 1 << 20, more);
    ASSERT_TRUE(page.ok());
    ASSERT_LE(page->size(), 1u);
    for (auto& r : *page) seen.push_back(r.key);
    if (!seen.empty()) after = seen.back();
  }
  // Keys come in unsigned byte order, so "a" (0x61) sorts before 0xff.
  EXPECT_EQ(seen, (std::vector<std::string>{ff, ff + "a", "p\xff\xff"}));
}

TEST_F(LedgerServerTest, TwoConnectionsToOneFileAppendInTurnAndManyDatabasesStayUsable) {
  const std::string path = root_ + "/shared.ledger";
  auto a = Database::Open(path, "shared");
  auto b = Database::Open(path, "shared");
  ASSERT_TRUE(a.ok() && b.ok());
  for (uint64_t i = 1; i <= 6; ++i) {
    // Odd transactions go through one connection and even ones through the other, so each must
    // notice the entry the other has just added before it can take the next number.
    Database& d = i % 2 ? **a : **b;
    auto p = d.Set("k" + std::to_string(i), "v", i - 1);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ(p->tx, i);
  }
  auto p = (*a)->Get(6, 0);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // Leaves count from 0, so transaction 6 is leaf 5 in a tree of 6. The entry hash is computed
  // again from the fields returned, which ties the proof to what was read.
  EXPECT_EQ(VerifyInclusion(5, 6, LeafHash(EntryHash(6, p->key, p->value, p->prev)), p->inclusion, p->root), "");

  // More databases than the store keeps open: a closed one opens again.
  Store store(root_ + "/many");
  std::filesystem::create_directories(root_ + "/many");
  for (int i = 0; i < 140; ++i) ASSERT_TRUE(store.Create("d" + std::to_string(i)).ok());
  auto first = store.Get("d0");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE((*first)->Set("k", "v", 0).ok());
  EXPECT_EQ(store.Create("d0").Message(), "database d0 already exists");
}

// Edits of the server's SQLite file made behind its back, and what the next
// verified read of the entry reports, with the server still running and
// after a restart.
struct Tamper {
  // Selects the edit in the test body and becomes part of the test's name. A name that matches no
  // branch edits nothing, and the test then fails because the read succeeds.
  const char* name;
  bool restart;
  // Text that the error must contain; it shows which check caught the edit.
  const char* reason;
};

class TamperTest : public LedgerServerTest, public ::testing::WithParamInterface<Tamper> {};

TEST_P(TamperTest, IsFoundByTheNextVerifiedRead) {
  const Tamper& tc = GetParam();
  // hashes[i - 1] is the entry hash of transaction i, computed here in the same chain as the
  // server's so that edits can forge matching values.
  std::vector<Hash> hashes;
  {
    auto c = Connect();
    ASSERT_TRUE(c);
    Hash prev{};
    for (uint64_t i = 1; i <= 5; ++i) {
      std::string k = "key" + std::to_string(i), v = "value" + std::to_string(i);
      ASSERT_TRUE(c->VerifiedSet(kCtx, k, v).ok());
      prev = EntryHash(i, k, v, prev);
      hashes.push_back(prev);
    }
  }
  const std::string name = tc.name;
  std::string err;
  if (name == "value edited") {
    // The stored hash stays as it was, so the entry no longer agrees with its own row.
    err = Sql("defaultdb", "UPDATE entries SET value = " + Blob("forged") + " WHERE tx = 3");
  } else if (name == "value edited with its hash and leaf") {
    // hashes[1] belongs to entry 2, the predecessor of entry 3. Row and leaf now agree, but the
    // nodes above leaf 2 still come from the old value, so the proof cannot reach the root.
    const Hash h = EntryHash(3, "key3", "forged", hashes[1]);
    err = Sql("defaultdb", "UPDATE entries SET value = " + Blob("forged") + ", hash = " + Blob(h) +
                               " WHERE tx = 3; UPDATE nodes SET hash = " + Blob(LeafHash(h)) +
                               " WHERE level = 0 AND idx = 2");
  } else if (name == "history rewritten") {
    // Entry 3 and everything after it recomputed, the whole tree rebuilt.
    std::string sql = "DELETE FROM nodes;";
    // Entries 1 and 2 stay genuine. From 3 on, each hash takes the forged one before it, so chain
    // and tree agree with each other and only the client's trusted root can show the change.
    std::vector<Hash> forged(hashes.begin(), hashes.begin() + 2);
    for (uint64_t i = 3; i <= 5; ++i) {
      std::string v = i == 3 ? "forged" : "value" + std::to_string(i);
      Hash h = EntryHash(i, "key" + std::to_string(i), v, forged.back());
      sql += "UPDATE entries SET value = " + Blob(v) + ", prev = " + Blob(forged.back()) + ", hash = " + Blob(h) +
             " WHERE tx = " + std::to_string(i) + ";";
      forged.push_back(h);
    }
    for (const Node& n : CompleteNodes(forged)) {
      sql += "INSERT INTO nodes VALUES(" + std::to_string(n.level) + ", " + std::to_string(n.index) + ", " +
             Blob(n.hash) + ");";
    }
    err = Sql("defaultdb", sql);
  } else if (name == "entry deleted") {
    err = Sql("defaultdb", "DELETE FROM entries WHERE tx = 3");
  }
  // A failed edit would leave the ledger whole, so it must stop the test here.
  ASSERT_EQ(err, "");
  if (tc.restart) RestartServer();
  auto c = Connect();
  ASSERT_TRUE(c);
  auto r = c->VerifiedGet(kCtx, 3);
  ASSERT_FALSE(r.ok()) << "tampering not found: " << name;
  EXPECT_NE(r.error().Message().find(tc.reason), std::string::npos) << r.error().Message();
  // The trusted state did not move.
  auto t = LoadTrusted(TrustedStatePath(state_, c->server_id(), "defaultdb"));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->tx, 5u);
}

INSTANTIATE_TEST_SUITE_P(
    Edits, TamperTest,
    ::testing::Values(Tamper{"value edited", false, "ledger entry 3 does not match its stored hash"},
                      Tamper{"value edited", true, "ledger entry 3 does not match its stored hash"},
                      Tamper{"value edited with its hash and leaf", false, "inclusion proof does not lead to the root"},
                      Tamper{"value edited with its hash and leaf", true, "inclusion proof does not lead to the root"},
                      Tamper{"history rewritten", false, "root differs from the trusted root"},
                      Tamper{"history rewritten", true, "root differs from the trusted root"},
                      Tamper{"entry deleted", false, "ledger entry 3 is missing"},
                      Tamper{"entry deleted", true, "ledger entry 3 is missing"}),
    [](const ::testing::TestParamInfo<Tamper>& i) {
      // GoogleTest names allow no spaces, and the suffix keeps the two runs of each edit apart:
      // "value edited" becomes value_edited_AfterRestart or value_edited_WhileRunning.
      std::string n = i.param.name;
      for (char& ch : n) {
        if (ch == ' ') ch = '_';
      }
      return n + (i.param.restart ? "_AfterRestart" : "_WhileRunning");
    });

TEST_F(LedgerServerTest, ALostTailIsFoundAgainstTheTrustedState) {
  {
    auto c = Connect();
    ASSERT_TRUE(c);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(c->VerifiedSet(kCtx, "k", std::to_string(i)).ok());
  }
  // Removes transaction 4 and the nodes that cover it: leaf 3, the level 1 node over leaves 2 and
  // 3, and the level 2 root over all four. What stays is a consistent ledger of three entries, so
  // nothing inside it gives the loss away.
  ASSERT_EQ(Sql("defaultdb", "DELETE FROM entries WHERE tx = 4; DELETE FROM nodes WHERE level = 0 AND idx = 3;"
                             " DELETE FROM nodes WHERE idx = 1 AND level = 1; DELETE FROM nodes WHERE level = 2;"),
            "");
  RestartServer();
  auto c = Connect();
  ASSERT_TRUE(c);
  // Entry 1 is untouched; the read fails because the ledger is shorter than the trusted state.
  auto r = c->VerifiedGet(kCtx, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("the ledger holds 3 transactions, fewer than the 4 already verified"),
            std::string::npos)
      << r.error().Message();
  // A write is checked the same way and does not advance the trusted state.
  EXPECT_FALSE(c->VerifiedSet(kCtx, "k", "again").ok());
}

TEST_F(LedgerServerTest, ATornSaveFallsBackToTheOlderSlotAndGarbageIsRefused) {
  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->VerifiedSet(kCtx, "k", "v1").ok());
  // Saves alternate between two slots, so the second write leaves the state of the first intact in
  // the other slot.
  ASSERT_TRUE(c->VerifiedSet(kCtx, "k", "v2").ok());
  const std::string path = TrustedStatePath(state_, c->server_id(), "defaultdb");
  // The client is closed first, so that it has no part in the file while it is damaged.
  c.reset();
  {
    // The newest save (the second, in slot 0) torn halfway.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(30);
    f.write("\0\0\0\0\0\0\0\0", 8);
  }
  auto t = LoadTrusted(path);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->tx, 1u);
  auto again = Connect();
  ASSERT_TRUE(again);
  // From the older state, the client proves that the ledger grew from transaction 1 to 2, then
  // saves 2 again.
  EXPECT_TRUE(again->VerifiedGet(kCtx, 2).ok());
  EXPECT_EQ(LoadTrusted(path)->tx, 2u);
  again.reset();

  // With no readable slot the client must refuse. Starting afresh would mean accepting whatever
  // history the server now shows.
  std::ofstream(path, std::ios::trunc) << "{not a state";
  auto fresh = Connect();
  ASSERT_TRUE(fresh);
  auto r = fresh->VerifiedGet(kCtx, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "trusted state " + path + " is malformed");
}

TEST_F(LedgerServerTest, WebPortAnswersAHealthStatusAndStopIsOnce) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(server_->WebPort));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string reply;
  char buf[512];
  // Reads until the server closes the connection, which it has to do after one reply although the
  // request does not ask for it.
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  EXPECT_TRUE(reply.ends_with(R"({"status":"ok"})")) << reply;

  // The second call finds the server already stopped and still reports success.
  EXPECT_TRUE(server_->Stop().ok());
  EXPECT_TRUE(server_->Stop().ok());
  EXPECT_FALSE(Client::Open(kCtx, Options(), kUser, kPassword, "defaultdb").ok());
}

TEST(WaitForTCP, AClosedPortIsNotReachableWithinTheTimeOut) {
  // Nothing listens on a port that was just found free, so the wait cannot succeed.
  auto port = FreeTCPPort();
  ASSERT_TRUE(port.ok());
  Error e = WaitForTCP("127.0.0.1", *port, std::chrono::seconds(10));
  EXPECT_EQ(e.Message(), "not reachable at 127.0.0.1:" + std::to_string(*port) + " within 10s");
}

TEST(StartEmbedded, AStateDirThatCannotBeMadeFailsWithItsName) {
  // Directories cannot be created under /proc, even by root, so this fails whichever user runs the
  // tests.
  auto s = StartEmbedded("/proc/nq-ledger/state", "u", "p");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Message().starts_with("create state dir /proc/nq-ledger/state: ")) << s.error().Message();
}

}  // namespace
}  // namespace nq::ledger
