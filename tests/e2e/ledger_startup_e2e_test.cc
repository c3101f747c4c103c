// The ledger step of the start-up: the embedded ledger server, a remote one
// in a second process (--ledger-host), test mode, and the failures that
// leave one or both ledgers in no-op mode.
#include "e2e_session.h"
#include "remote_ledger.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>

namespace nq::e2e {
namespace {

// Each test starts a BackendServer with chosen arguments, once per database backend, and judges
// the ledger step mainly by the lines the process wrote to stderr. The first test follows the
// embedded server from its start line to the connections made to it, its files' modes, a stop and
// a restart. The second walks a table of settings, with a new server for each row and one
// RemoteLedger shared by all rows. ModeOf returns only the permission bits, or -1 for a path it
// cannot stat, which equals no real mode.
int ModeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class LedgerStartupE2E : public BackendTest {};

TEST_P(LedgerStartupE2E, TheEmbeddedServerServesBothLedgersAndStopsWithServe) {
  BackendServer s(GetParam(), {"--verbose"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const std::string err = s.process().Stderr();
  std::smatch m;
  // The ports are known only at run time, so they are captured from the line. The match results
  // point into err, which must therefore stay alive and unchanged while m is read.
  ASSERT_TRUE(std::regex_search(
      err, m,
      std::regex(R"(\[INFO\] \[-\] embedded ledger server started: gRPC 127\.0\.0\.1:(\d+), REST 127\.0\.0\.1:(\d+), state dir (\S+))")))
      << err;
  // Group 1 is the gRPC port and group 3 the state directory; group 2, the REST port, only has to
  // be present.
  const std::string port = m[1], state_dir = m[3];
  EXPECT_EQ(state_dir, s.process().dir() + "/ledger-state");
  EXPECT_EQ(ModeOf(state_dir), 0700);
  EXPECT_EQ(ModeOf(state_dir + "/defaultdb.ledger"), 0600);
  // Building the captured port into the expected text shows that both ledgers connected to this
  // embedded server and not to some other one.
  EXPECT_NE(err.find("[INFO] [-] audit ledger connected: 127.0.0.1:" + port + "/defaultdb (gRPC)"), std::string::npos);
  EXPECT_NE(err.find("[INFO] [-] consortium ledger connected: 127.0.0.1:" + port + " (gRPC)"), std::string::npos);
  // The generated login is never written out.
  EXPECT_EQ(err.find("password"), std::string::npos);
  EXPECT_EQ(s.process().Stop(SIGTERM), 0);
  // Started again on the same directory: the same data, a new login and ports.
  ASSERT_TRUE(s.Restart()) << s.process().Stderr();
  const std::string again = s.process().Stderr();
  EXPECT_NE(again.find("[-] embedded ledger server started: gRPC 127.0.0.1:"), std::string::npos) << again;
  EXPECT_NE(again.find("[-] audit ledger connected: "), std::string::npos) << again;
  EXPECT_NE(again.find("[-] consortium ledger connected: "), std::string::npos) << again;
  EXPECT_EQ(s.process().Stop(SIGTERM), 0);
}

// One row of the table. The lines are searched as substrings of stderr, so a row may give just the
// start of a line, and further output does not fail it.
struct StartCase {
  const char* name;
  // Arguments after --verbose; "{port}" stands for the remote server's port.
  std::vector<std::string> args;
  std::vector<std::string> lines;  // each must appear; "{port}" as above
  // False demands that no audit ledger warning appears at all. True only skips that check; the
  // warning itself is then asserted through lines.
  bool warn_no_audit;
};

TEST_P(LedgerStartupE2E, StartUpLinesOfEachLedgerSetting) {
  // Started before the table and kept for the whole test, because fill reads its port for each
  // row.
  RemoteLedger remote;
  ASSERT_GT(remote.port(), 0) << remote.Stderr();
  // The unreachable case depends on nothing listening on this port while it runs.
  const std::string closed = std::to_string(FreePort());
  const std::string user = std::string("--ledger-user=") + RemoteLedger::kUser;
  const std::string pass = std::string("--ledger-password=") + RemoteLedger::kPassword;
  // A host wins over --test and --no-ledger: the rows that combine them still try the remote
  // server. The two ledgers also fail separately: with the audit database missing, only the audit
  // ledger falls back to noop mode.
  const std::vector<StartCase> cases = {
      {"test mode without a host", {"--test"}, {"[INFO] [-] no ledger host set -- audit running in noop mode"}, false},
      {"no-ledger without a host", {"--no-ledger"}, {"[INFO] [-] no ledger host set -- audit running in noop mode"}, false},
      {"remote server",
       {"--test", "--ledger-host=127.0.0.1", "--ledger-grpc-port={port}", user, pass, "--ledger-state-dir=trust"},
       {"[INFO] [-] audit ledger connected: 127.0.0.1:{port}/defaultdb (gRPC)",
        "[INFO] [-] consortium ledger connected: 127.0.0.1:{port} (gRPC)"},
       false},
      {"remote server without a password",
       {"--no-ledger", "--ledger-host=127.0.0.1", "--ledger-grpc-port={port}", user},
       {"[WARN] [!] audit ledger gRPC session failed (no ledger password set (--ledger-password)) -- audit running in "
        "noop mode",
        "[WARN] [!] consortium ledger unreachable (no ledger password set (--ledger-password)) -- running in noop mode"},
       true},
      {"remote server with another password",
       {"--ledger-host=127.0.0.1", "--ledger-grpc-port={port}", user, "--ledger-password=wrong"},
       {"[WARN] [!] audit ledger gRPC session failed (open audit ledger session at 127.0.0.1:{port}/defaultdb: invalid "
        "user name or password) -- audit running in noop mode",
        "[WARN] [!] consortium ledger unreachable (open session: invalid user name or password) -- running in noop "
        "mode"},
       true},
      {"audit database missing on the remote server",
       {"--ledger-host=127.0.0.1", "--ledger-grpc-port={port}", user, pass, "--ledger-db=auditdb"},
       {"[WARN] [!] audit ledger gRPC session failed (open audit ledger session at 127.0.0.1:{port}/auditdb: database "
        "auditdb does not exist) -- audit running in noop mode",
        "[INFO] [-] consortium ledger connected: 127.0.0.1:{port} (gRPC)"},
       true},
      {"remote host unreachable",
       {"--ledger-host=127.0.0.1", "--ledger-grpc-port=" + closed, user, pass},
       {"[WARN] [!] audit ledger gRPC session failed (open audit ledger session at 127.0.0.1:" + closed + "/defaultdb: ",
        "[WARN] [!] consortium ledger unreachable (open session: "},
       true},
  };
  auto fill = [&](std::string s) {
    const std::string key = "{port}";
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), std::to_string(remote.port()));
    return s;
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--verbose"};
    for (const std::string& a : c.args) args.push_back(fill(a));
    BackendServer s(GetParam(), args);
    // Holds for the failing rows too: a ledger that cannot be reached must not keep the server
    // from becoming ready.
    ASSERT_TRUE(s.ready()) << s.process().Stderr();
    const std::string err = s.process().Stderr();
    for (const std::string& line : c.lines) EXPECT_NE(err.find(fill(line)), std::string::npos) << fill(line) << "\n" << err;
    EXPECT_EQ(err.find("embedded ledger server"), std::string::npos) << "a host, --test or --no-ledger: no embedded server";
    // Checks the same on disk, independent of the wording of the log.
    EXPECT_FALSE(std::filesystem::exists(s.process().dir() + "/ledger-state"));
    if (!c.warn_no_audit) {
      EXPECT_EQ(err.find("[WARN] [!] audit ledger"), std::string::npos) << err;
    }
    EXPECT_EQ(s.process().Stop(SIGTERM), 0);
  }
}

// The last argument names each run after its backend, such as ".../sqlite", in place of a bare
// index.
INSTANTIATE_TEST_SUITE_P(Backends, LedgerStartupE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
