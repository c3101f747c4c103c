/*
 * Checks the two ledgers built on the verified client: ConsortiumLedger, with a database for each
 * consortium and tenant, and ServerLedger, with one audit database. ConsortiumLedger opens its
 * session at the first call that needs it and switches databases on that session, so its
 * connection errors come from the operations. NewServerLedger connects at once and fails there.
 * Consortium databases must be created before an append, while a tenant's is made by its first
 * append.
 */
#include "ledger/consortium_ledger.h"
#include "ledger/server_ledger.h"
#include "ledger_fixture.h"

#include <regex>

namespace nq::ledger {
namespace {

using testing::LedgerServerTest;

using testing::kCtx;
const Uuid kConsortium = Uuid::MustParse("0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9");
const Uuid kTenant = Uuid::MustParse("11111111-2222-4333-8444-555555555555");

class ConsortiumLedgerTest : public LedgerServerTest {
 protected:
  // Makes a ledger for the fixture's server and state directory; nothing is connected until an
  // operation is called.
  ConsortiumLedger Ledger() {
    ConnectOptions o;
    o.host = server_->GRPCHost;
    o.port = server_->GRPCPort;
    o.username = kUser;
    o.password = kPassword;
    o.state_dir = state_;
    return ConsortiumLedger(std::move(o));
  }
};

TEST(ConsortiumLedgerNames, DatabaseNamesAreAPrefixAnd32LowerCaseHexDigits) {
  // The UUID loses its four dashes, 36 characters becoming 32, and the prefix keeps consortium and
  // tenant databases apart.
  EXPECT_EQ(ConsortiumDatabaseName(kConsortium), "c_0a1b2c3d4e5f40618293a4b5c6d7e8f9");
  EXPECT_TRUE(std::regex_match(ConsortiumDatabaseName(Uuid::New()), std::regex("c_[0-9a-f]{32}")));
  EXPECT_EQ(TenantDatabaseName(kTenant), "t_11111111222243338444555555555555");
  // The match ignores case and looks at the message text; an Error that holds no error does not
  // match.
  EXPECT_TRUE(IsAlreadyExistsErr(NewError("Database X ALREADY EXISTS")));
  EXPECT_FALSE(IsAlreadyExistsErr(NewError("database x does not exist")));
  EXPECT_FALSE(IsAlreadyExistsErr(Error()));
}

TEST(ConsortiumLedgerUnconfigured, EveryOperationSucceedsWithoutEffect) {
  // Options without a host leave the ledger switched off: callers can use it without asking first,
  // and nothing is stored.
  const ConsortiumLedger l{ConnectOptions{}};
  EXPECT_FALSE(l.Configured());
  EXPECT_TRUE(l.Ping(kCtx).ok());
  EXPECT_TRUE(l.CreateDatabase(kCtx, kConsortium).ok());
  auto tx = l.Append(kCtx, "k", "v", kConsortium);
  ASSERT_TRUE(tx.ok());
  // 0 stands for "not recorded", as real transaction ids begin at 1.
  EXPECT_EQ(*tx, 0);
  EXPECT_EQ(*l.AppendTenant(kCtx, "k", "v", kTenant), 0);
  auto rows = l.ScanPrefixEntries(kCtx, "", kConsortium);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
  // Ids that a configured ledger refuses, 0 and -3, pass here because there is nothing to check.
  EXPECT_TRUE(l.VerifyProof(kCtx, 0, kConsortium).ok());
  EXPECT_TRUE(l.VerifyTenantProof(kCtx, -3, kTenant).ok());
}

TEST_F(ConsortiumLedgerTest, ConsortiumAndTenantDatabasesOnOneSession) {
  const ConsortiumLedger l = Ledger();
  ASSERT_TRUE(l.Configured());
  ASSERT_TRUE(l.Ping(kCtx).ok());
  // Never created: the switch fails and names the database.
  auto early = l.Append(kCtx, "genesis:a:b", "{}", kConsortium);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().Message(),
            "use database \"c_0a1b2c3d4e5f40618293a4b5c6d7e8f9\": database c_0a1b2c3d4e5f40618293a4b5c6d7e8f9 does not exist");
  auto none = l.ScanPrefixEntries(kCtx, "", kConsortium);  // nothing appended: nothing found
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(l.CreateDatabase(kCtx, kConsortium).ok());
  EXPECT_TRUE(l.CreateDatabase(kCtx, kConsortium).ok());  // already there: no error
  auto one = l.Append(kCtx, "genesis:s:e1", R"({"n":1})", kConsortium);
  auto two = l.Append(kCtx, "share:s:e2", R"({"n":2})", kConsortium);
  ASSERT_TRUE(one.ok() && two.ok());
  // Both appends share one counter, whatever the key prefix, so the share entry found below
  // carries transaction 2.
  EXPECT_EQ(*one, 1);
  EXPECT_EQ(*two, 2);
  auto shares = l.ScanPrefixEntries(kCtx, "share:", kConsortium);
  ASSERT_TRUE(shares.ok());
  ASSERT_EQ(shares->size(), 1u);
  EXPECT_EQ((*shares)[0].value, R"({"n":2})");
  EXPECT_EQ((*shares)[0].tx_id, 2);
  EXPECT_TRUE(l.VerifyProof(kCtx, 1, kConsortium).ok());
  EXPECT_EQ(l.VerifyProof(kCtx, 0, kConsortium).Message(), "invalid txID 0");
  // Only two transactions exist; the error names the id that was asked for and then the cause.
  Error beyond = l.VerifyProof(kCtx, 7, kConsortium);
  EXPECT_TRUE(beyond.Message().starts_with("verify proof 7: ")) << beyond.Message();

  // The tenant's database is made by the first append.
  auto t = l.AppendTenant(kCtx, "insight-publication/v1/x", "{}", kTenant);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  // The tenant's database counts from 1 on its own, although the consortium's already holds two
  // entries.
  EXPECT_EQ(*t, 1);
  EXPECT_TRUE(l.VerifyTenantProof(kCtx, 1, kTenant).ok());
  EXPECT_EQ(l.VerifyTenantProof(kCtx, -1, kTenant).Message(), "invalid txID -1");
}

TEST_F(ConsortiumLedgerTest, ASessionThatCannotOpenIsTriedAgainByTheNextCall) {
  ConnectOptions o;
  o.host = server_->GRPCHost;
  o.port = server_->GRPCPort;
  o.username = kUser;
  o.password = "not the password";
  // Construction succeeds even with a wrong password, because no login happens yet.
  const ConsortiumLedger wrong(std::move(o));
  Error e = wrong.Ping(kCtx);
  EXPECT_EQ(e.Message(), "open session: invalid user name or password");
  // A failed open is not kept as a session: the second call tries again and meets the same
  // refusal, not an error about a broken session.
  EXPECT_EQ(wrong.CreateDatabase(kCtx, kConsortium).Message(), e.Message());

  ConnectOptions down;
  down.host = "127.0.0.1";
  // A free port has no listener, so this failure is in connecting rather than in logging in, yet
  // it has the same "open session: " start.
  down.port = *FreeTCPPort();
  Error unreachable = ConsortiumLedger(std::move(down)).Ping(kCtx);
  EXPECT_TRUE(unreachable.Message().starts_with("open session: ")) << unreachable.Message();
}

TEST_F(LedgerServerTest, AuditLedgerWritesProvesAndCloses) {
  auto opened = NewServerLedger(kCtx, server_->GRPCHost, server_->GRPCPort, "", kUser, kPassword, state_);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  ServerLedger& l = **opened;
  EXPECT_EQ(l.db_name(), "defaultdb");
  EXPECT_TRUE(l.Ping(kCtx).ok());
  auto tx = l.Write(kCtx, "update:Cluster:0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9", R"({"name":"x"})");
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  EXPECT_EQ(*tx, 1);
  EXPECT_TRUE(l.VerifyProof(kCtx, 1).ok());
  EXPECT_EQ(l.VerifyProof(kCtx, 0).Message(), "invalid txID 0");
  // Closing twice is allowed, but after the first time writes and proofs are refused with a fixed
  // message.
  EXPECT_TRUE(l.Close(kCtx).ok());
  EXPECT_TRUE(l.Close(kCtx).ok());
  EXPECT_EQ(l.Write(kCtx, "k", "v").error().Message(), "audit ledger closed");
  EXPECT_EQ(l.VerifyProof(kCtx, 1).Message(), "audit ledger closed");

  // A missing audit database is an error at opening and is not created, unlike a tenant's; the
  // message gives address and database.
  auto missing = NewServerLedger(kCtx, server_->GRPCHost, server_->GRPCPort, "auditdb", kUser, kPassword, state_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open audit ledger session at 127.0.0.1:" + std::to_string(server_->GRPCPort) +
                                           "/auditdb: database auditdb does not exist");
}

}  // namespace
}  // namespace nq::ledger
