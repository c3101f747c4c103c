/*
 * Runs the command line and the startup decisions and compares the texts an operator sees with
 * exact expected strings. Tests of whole commands go through Exec, which builds a command tree,
 * executes it and hands back the exit code with both output streams. Flag parsing is tested below
 * that level, on a FlagSet filled by hand, and the startup tests call their functions directly
 * with literal arguments. Because whole messages are compared, a change of wording, spacing or
 * flag order in the commands has to be made here too.
 */
#include "cmd/banner.h"
#include "cmd/commands.h"
#include "cmd/flagset.h"
#include "cmd/startup.h"
#include "cmd/version.h"

#include <gtest/gtest.h>

#include <sstream>

namespace nq::cmd {
namespace {

// Outcome of one command line. The two streams are kept apart so that a test can require a failing
// command to leave standard output empty.
struct CliRun {
  int code;
  std::string out, err;
};

// Takes the arguments without the program name; an empty list is valid and prints the root help
// with code 0. The tree is built anew for each call, and the streams are string buffers, so the
// text can be compared after the run.
CliRun Exec(std::vector<std::string> args) {
  auto root = BuildRootCommand();
  std::ostringstream out, err;
  int code = cli::Command::Execute(*root, args, out, err);
  return {code, out.str(), err.str()};
}

// The base comes from the prefix: "0x1f" is 1*16 + 15 = 31 and "010" is octal, so 8. An underscore
// may stand only singly and between digits, which is why "1_000" passes while "1__0" and "_1"
// fail. The last two rows are the edges of int64: one past the maximum is out of range, the
// minimum itself still parses.
TEST(Cli, ParseIntAndBoolTexts) {
  struct Case {
    const char* in;
    int64_t v;
    const char* err;
  } ints[] = {
      {"8181", 8181, nullptr},
      {"-5", -5, nullptr},
      {"0x1f", 31, nullptr},
      {"010", 8, nullptr},
      {"1_000", 1000, nullptr},
      {"0", 0, nullptr},
      {"", 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"abc", 0, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"1__0", 0, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"_1", 0, "strconv.ParseInt: parsing \"_1\": invalid syntax"},
      {"9223372036854775808", 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775808", INT64_MIN, nullptr},
  };
  for (const auto& c : ints) {
    auto r = cli::ParseInt(c.in);
    // A null err marks a text that must parse. For the other rows v is a filler and is not
    // compared.
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.v);
    }
  }
  EXPECT_TRUE(*cli::ParseBool("T"));
  EXPECT_FALSE(*cli::ParseBool("False"));
  // An unlisted word is an error and not false, so a mistyped value cannot quietly switch a flag
  // off.
  EXPECT_EQ(cli::ParseBool("yes").error().Message(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

TEST(Cli, FlagForms) {
  cli::FlagSet fs;
  auto port = cli::NewInt("port", "n", 8181, "p");
  auto test = cli::NewBool("test", "", false, "t");
  auto verbose = cli::NewBool("verbose", "v", false, "v");
  auto host = cli::NewString("host", "m", "", "h");
  // The set and the test share the flag objects through these pointers, which is how the parsed
  // values can be read from port, test, verbose and host below.
  for (auto& f : {port, test, verbose, host}) fs.Add(f);
  std::vector<std::string> pos;
  ASSERT_FALSE(fs.Parse({"-vn9000", "--test", "false", "-m=0.0.0.0", "--", "--port=1"}, &pos));
  EXPECT_EQ(port->num, 9000);
  EXPECT_TRUE(verbose->boolean);
  EXPECT_TRUE(test->boolean);  // a bare boolean takes no separate value
  EXPECT_EQ(host->str, "0.0.0.0");
  EXPECT_EQ(pos, (std::vector<std::string>{"false", "--port=1"}));
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } bad[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-vx"}, "unknown shorthand flag: 'x' in -x"},
      {{"--port"}, "flag needs an argument: --port"},
      {{"-n"}, "flag needs an argument: 'n' in -n"},
      {{"--port=x"}, "invalid argument \"x\" for \"-n, --port\" flag: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {{"--test=maybe"}, "invalid argument \"maybe\" for \"--test\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  // The set is the one used above, so its flags already hold values; only the error is checked
  // here. In "-vx" the v is accepted first and the message quotes what is left of the group, which
  // makes it the same as for a plain "-x".
  for (const auto& c : bad) {
    std::vector<std::string> p;
    Error e = fs.Parse(c.args, &p);
    ASSERT_TRUE(e) << c.err;
    EXPECT_EQ(e.Message(), c.err);
  }
}

TEST(Cli, HelpListsOnlyVisibleCommandsAndFlags) {
  CliRun root = Exec({});
  EXPECT_EQ(root.code, 0);
  // Searching backwards from position 0 can match only at 0, so this tests that the help starts
  // with the title line.
  EXPECT_EQ(root.out.rfind("NQDB -- Norquill threat-intel knowledge graph.\n", 0), 0u);
  EXPECT_NE(root.out.find("Usage:\n  nqdb [command]\n\nAvailable Commands:\n"
                          "  help                 Help about any command\n"
                          "  reset-admin          Regenerate the password for the seeded admin user\n"),
            std::string::npos)
      << root.out;
  // The pattern is a row of the command list: line start, two spaces, name, space. The same word
  // inside running text would not trip it.
  for (const char* hidden : {"broker", "migrate-db", "enterprise", "testing", "completion"}) {
    EXPECT_EQ(root.out.find(std::string("\n  ") + hidden + " "), std::string::npos) << hidden;
  }
  EXPECT_NE(root.out.find("Flags:\n  -h, --help      help for nqdb\n  -v, --version   version for nqdb\n\n"
                          "Use \"nqdb [command] --help\" for more information about a command.\n"),
            std::string::npos)
      << root.out;

  CliRun serve = Exec({"serve", "--help"});
  EXPECT_EQ(serve.code, 0);
  size_t flags = serve.out.find("Flags:\n");
  // Must stop the test here: npos + 7 would wrap round to 6, and the count below would run over
  // unrelated text.
  ASSERT_NE(flags, std::string::npos);
  // Skips the 7 bytes of the heading and its line end, then counts rows up to the first blank
  // line. Adding or hiding a serve flag changes this number.
  std::istringstream lines(serve.out.substr(flags + 7));
  int n = 0;
  for (std::string l; std::getline(lines, l) && !l.empty();) ++n;
  EXPECT_EQ(n, 18);  // 17 shown serve flags and --help
  EXPECT_NE(serve.out.find("  -n, --port int                       The port for nqdb to listen on (default 8181)\n"),
            std::string::npos)
      << serve.out;
  EXPECT_EQ(serve.out.find("--jwt-secret"), std::string::npos);

  // The topic is left out of the root list checked above but can still be asked for by name.
  CliRun topic = Exec({"help", "testing"});
  EXPECT_EQ(topic.code, 0);
  EXPECT_EQ(topic.out.rfind("Internal flags used by CI", 0), 0u);
  EXPECT_EQ(topic.out.find("Usage:"), std::string::npos);  // a help topic has no usage block
}

// Each failing row exits with 1, writes nothing to standard output and prefixes its message with
// "Error: ". Flag names are case-sensitive, hence the refused --ADMIN-EMAIL, and --port belongs to
// serve, so update does not know it.
TEST(Cli, ErrorsAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {{"version"}, 0, "nqdb v0.222.0\n", ""},
      {{"--version"}, 0, "nqdb v0.222.0\n", ""},
      {{"-v"}, 0, "nqdb v0.222.0\n", ""},
      {{"sevre"}, 1, "", "Error: unknown command \"sevre\" for \"nqdb\"\n\nDid you mean this?\n\tserve\n\n"},
      {{"reset-admin", "--ADMIN-EMAIL", "a@b"}, 1, "", "Error: unknown flag: --ADMIN-EMAIL\n"},
      {{"update", "--port", "1"}, 1, "", "Error: unknown flag: --port\n"},
      {{"serve", "--port", "x"}, 1, "",
       "Error: invalid argument \"x\" for \"-n, --port\" flag: strconv.ParseInt: parsing \"x\": invalid syntax\n"},
  };
  for (const auto& c : cases) {
    CliRun r = Exec(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  // Only a "dev" build looks at the second text: it is trimmed, then given a leading "v" and the
  // suffix "-dev". If nothing is left after trimming the version stays "dev", and a real version
  // ignores the text altogether.
  EXPECT_EQ(ResolveVersion("dev", " 0.222.0\n"), "v0.222.0-dev");
  EXPECT_EQ(ResolveVersion("dev", "  "), "dev");
  EXPECT_EQ(ResolveVersion("v1.0.0", "x"), "v1.0.0");
  EXPECT_TRUE(IsDevBuild("V1.2.3-DEV"));
  EXPECT_FALSE(IsDevBuild("v0.222.0"));
}

TEST(Startup, Decisions) {
  const BrokerAddresses addrs{"https://pub.broker.test", "https://demo.broker.test", "https://demo.install.test"};
  struct {
    const char *deployment, *environment, *public_url, *want;
  } derive[] = {
      {"local", "dev", "", ""},
      {"local", "prod", "", "https://pub.broker.test"},
      {"hosted", "prod", "HTTPS://DEMO.install.test/", "https://demo.broker.test"},
      {"hosted", "prod", "https://demo.install.test//", "https://pub.broker.test"},
      {"hosted", "prod", "https://x.example", "https://pub.broker.test"},
      {"", "prod", "", ""},
      {"other", "prod", "", ""},
  };
  // The public URL picks the demo broker only if it matches the demo installation, ignoring letter
  // case and one trailing slash. With "//" a slash remains after that, so the row falls back to
  // the public broker. A local dev installation and an empty or unknown deployment derive nothing.
  for (const auto& c : derive) {
    EXPECT_EQ(DeriveBrokerURL(c.deployment, c.environment, c.public_url, addrs), c.want)
        << c.deployment << " " << c.environment << " " << c.public_url;
  }
  // No built-in addresses: an installation whose operator named none derives none.
  EXPECT_EQ(DeriveBrokerURL("local", "prod", "", BrokerAddresses{}), "");
  EXPECT_EQ(DeriveBrokerURL("hosted", "prod", "", BrokerAddresses{}), "");

  // A local installation can always fall back to a default address, while a hosted one has to be
  // given its own.
  EXPECT_EQ(*ResolveAdminEmail("local", "", "nqdb"), kDefaultLocalAdminEmail);
  EXPECT_EQ(*ResolveAdminEmail("hosted", "a@b.c", "nqdb"), "a@b.c");
  // With the fixture data set its administrator is the local default; a given e-mail still wins.
  EXPECT_EQ(*ResolveAdminEmail("local", "", "nqdb", "admin@fx.test"), "admin@fx.test");
  EXPECT_EQ(*ResolveAdminEmail("local", "a@b.c", "nqdb", "admin@fx.test"), "a@b.c");
  // The fixture's administrator does not stand in for a missing address in hosted mode.
  EXPECT_FALSE(ResolveAdminEmail("hosted", "", "nqdb", "admin@fx.test").ok());
  // The third argument is the program as it was invoked; it is pasted into the suggested command
  // so that the line can be copied and run.
  EXPECT_EQ(ResolveAdminEmail("hosted", "", "/opt/nq/nqdb").error().Message(),
            "--admin-email is required in hosted mode.\n\nRe-run as:  /opt/nq/nqdb serve --admin-email you@example.com");

  // The name is the part before the "@". When that part is empty the whole text is kept, and only
  // an empty address becomes "admin".
  EXPECT_EQ(AdminUsername("alice@x.io"), "alice");
  EXPECT_EQ(AdminUsername("@x.io"), "@x.io");
  EXPECT_EQ(AdminUsername("bob"), "bob");
  EXPECT_EQ(AdminUsername(""), "admin");

  struct Case {
    const char* url;
    const char* tls;
    int port;
    int want;
  } ports[] = {{"https://nq.example:8443", "", 8181, 8443}, {"http://nq.example", "", 8181, 80},
               {"https://nq.example", "", 8181, 443},       {"", "a.example", 8181, 443},
               {"", "", 9090, 9090},                        {"ftp://x.example", "", 7000, 7000},
               {"localhost:8181", "", 5000, 5000}};
  // An explicit port in the URL wins, then the default of http or https, then 443 when a TLS host
  // is set, and last the listening port. "localhost:8181" has no http scheme, so its 8181 is not
  // used and the answer is 5000.
  for (const auto& c : ports) EXPECT_EQ(BrowserVisiblePort(c.url, c.tls, c.port), c.want) << c.url;

  // The suggested port is the busy one plus one: 8181 gives 8182.
  EXPECT_EQ(PortInUseMessage(8181, "./build/src/cmd/nqdb"),
            "port 8181 is already in use. Another NQDB instance may be running, or another app is using that port. "
            "Try a different port:  ./build/src/cmd/nqdb serve --admin-email <email> --port 8182");
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
  EXPECT_FALSE(IsLoopbackHost("0.0.0.0"));
  EXPECT_FALSE(IsLoopbackHost(""));
}

TEST(Startup, ReadyBanner) {
  BannerInfo b;
  b.host = "127.0.0.1";
  b.port = 8181;
  b.first_start = true;
  b.admin_created = true;
  b.generated_password = "s3cret-pw";
  b.admin_email = "admin@nqdb.local";
  b.identity_key_path = "./identity.pem";
  b.encryption_key_path = "./encryption.pem";
  b.error_log = "./errors.log";
  b.invocation = "./build/src/cmd/nqdb";
  std::string rule(63, '=');
  std::string first = ReadyBanner(b);
  EXPECT_EQ(first,
            "\n" + rule + "\n  NQDB ready -- first boot\n" + rule +
                "\n\n  Open       http://localhost:8181\n  Email      admin@nqdb.local\n  Password   s3cret-pw\n\n"
                "  Database   ./nq.db (SQLite -- just created)\n"
                "             Clusters, indicators, insights, and audit log.\n"
                "             Back it up to keep your work.\n"
                "  Identity   ./identity.pem, ./encryption.pem (auto-generated)\n"
                "             Prove who you are to other NQDB instances when sharing\n"
                "             through a consortium. Back these up too.\n"
                "  Errors     ./errors.log\n"
                "             Append-only log of every error and recovered panic.\n"
                "             Attach the tail when reporting an issue.\n\n"
                "  Save the credentials above -- they will not be shown again.\n"
                "  Reset later with: ./build/src/cmd/nqdb reset-admin --admin-email admin@nqdb.local\n\n"
                "  Pass --verbose for the detailed startup log.\n" +
                rule + "\n\n");
  b.generated_password.clear();  // given with --admin-password: never echoed
  EXPECT_EQ(ReadyBanner(b).find("Password"), std::string::npos);
  // The same BannerInfo is changed step by step, so admin_created and admin_email are still set.
  // The Email line has to vanish all the same, because this is no longer the first start.
  b.first_start = false;
  b.host = "0.0.0.0";
  // An empty path drops the whole Errors block, and the relative database path below gains a
  // leading "./".
  b.error_log.clear();
  b.sqlite_dsn = "data/x.db";
  std::string again = ReadyBanner(b);
  EXPECT_NE(again.find("  NQDB ready\n"), std::string::npos);
  EXPECT_NE(again.find("  Open       http://0.0.0.0:8181\n"), std::string::npos);
  EXPECT_NE(again.find("./data/x.db (SQLite -- opened)"), std::string::npos);
  EXPECT_NE(again.find("(loaded)"), std::string::npos);
  EXPECT_EQ(again.find("Email"), std::string::npos);
  EXPECT_EQ(again.find("Errors"), std::string::npos);
}

}  // namespace
}  // namespace nq::cmd
