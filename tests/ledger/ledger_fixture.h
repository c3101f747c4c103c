// A ledger server in a scratch directory, restartable on the same data, with
// direct SQL access to its database files for tamper cases.
#pragma once

#include "ledger/client.h"
#include "ledger/embedded.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

namespace nq::ledger::testing {

inline const Context kCtx = Context::Background();

// mkdtemp replaces the X characters in the buffer it is given, hence the mutable string. A failure
// comes back as an empty string, which SetUp turns into a fatal failure before it builds paths
// from it.
inline std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nq-ledger-test-XXXXXX").string();
  const char* d = ::mkdtemp(tmpl.data());
  return d ? std::string(d) : std::string();
}

class LedgerServerTest : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "operator";
  static constexpr const char* kPassword = "s3cret-for-the-test";

  void SetUp() override {
    root_ = MakeTempDir();
    ASSERT_FALSE(root_.empty());
    data_ = root_ + "/server";
    state_ = root_ + "/client";
    std::filesystem::create_directories(state_);
    StartServer();
  }
  // The server goes first, so that its database files are no longer in use when the tree is
  // removed. The error_code overload keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void StartServer() {
    auto s = StartEmbedded(data_, kUser, kPassword);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
  }
  void RestartServer() {
    // Both servers use data_, so the old one has to be gone before the new one opens it. Options()
    // reads the address from server_; take it again after a restart.
    server_.reset();
    StartServer();
  }

  ClientOptions Options() const {
    ClientOptions o;
    o.address = server_->GRPCHost;
    o.port = server_->GRPCPort;
    o.state_dir = state_;
    return o;
  }
  std::unique_ptr<Client> Connect(const std::string& db = "defaultdb") {
    auto c = Client::Open(Context::Background(), Options(), kUser, kPassword, db);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    // The EXPECT above does not end the test, so a failed open reaches the caller as a null
    // pointer.
    return c.ok() ? std::move(*c) : nullptr;
  }

  // Runs SQL on a database file of the server; the error text, empty on success.
  std::string Sql(const std::string& db, const std::string& sql) const {
    sqlite3* h = nullptr;
    std::string out;
    if (sqlite3_open((data_ + "/" + db + ".ledger").c_str(), &h) != SQLITE_OK) return "open failed";
    // Waits up to five seconds for a lock held by the running server before reporting the database
    // as busy.
    sqlite3_busy_timeout(h, 5000);
    char* msg = nullptr;
    if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) out = msg ? msg : "failed";
    sqlite3_free(msg);
    sqlite3_close(h);
    return out;
  }

  std::string root_, data_, state_;
  std::unique_ptr<EmbeddedServer> server_;
};

}  // namespace nq::ledger::testing
