/*
 * Holds the long descriptions and example blocks of the commands as constant strings, with no
 * logic of its own. The texts are raw literals, so the backslash in .\nqdb stays a backslash; in
 * an ordinary literal \n would turn into a line break. Layout is content here: spaces, blank lines
 * and line ends are kept as typed. A text ends at the first closing parenthesis followed by a
 * double quote, so that pair cannot occur inside one. Flag names, defaults and behaviour are
 * repeated from the commands as prose that nothing checks, so a changed command needs its text
 * changed by hand.
 */
#include "cmd/help_texts.h"

// Command lines in these texts name the program as .\nqdb.
namespace nq::cmd::help {

// The text starts right after the opening parenthesis; a line break there would print as an empty
// first line. Its last two lines send the reader to kEnterpriseLong and kTestingLong by topic
// name, and kEnterpriseLong ends with the same pointer to help testing, so renaming a topic
// touches both texts. The command list is a selection: broker, seed-platform-config and migrate-db
// have texts below but no entry here.
const char* const kRootLong = R"(NQDB -- Norquill threat-intel knowledge graph.

Quick start (single user, SQLite):

  .\nqdb serve --admin-email you@example.com

Then open http://localhost:8181 and sign in with the credentials printed at
start-up. Your data lives in ./nq.db in the working directory -- back it up.

Commands:
  serve         Run the server
  reset-admin   Generate a new password for the admin account
  update        Replace this binary with the newest signed release
  version       Print the version

Production deployment (PostgreSQL, TLS, multi-user):  .\nqdb help enterprise
Internal testing flags:                               .\nqdb help testing)";

// RunResetAdmin stores a hash, so a lost password cannot be shown again, just replaced. The
// account has to exist already: the command looks it up by --admin-email and fails when there is
// no such user.
const char* const kResetAdminLong = R"(Generates a new random password for the admin account named by --admin-email
and prints it to standard output. Use it when the credentials of the
first-start banner were lost.)";

// The first case has to be run where serve created nq.db, because without --db-username and
// --sqlite-dsn the command looks for that file in the working directory. The second gives
// --db-username, which skips that look.
const char* const kResetAdminExample = R"(  # Local installation (SQLite in the working directory)
  .\nqdb reset-admin --admin-email you@example.com

  # PostgreSQL installation
  .\nqdb reset-admin --admin-email admin@example.com --db-host db.internal --db-name nq --db-username nq --db-password '...')";

// The order told here matters: the digest comes out of the manifest, so it proves nothing until
// the manifest's signature has been verified, and the replacement comes last so that a failed
// check leaves the old binary in place.
const char* const kUpdateLong = R"(Fetches the signed release manifest from the upstream operator, verifies its
Ed25519 signature, downloads the binary for this operating system and
architecture, verifies its SHA-256 digest and atomically replaces the running
binary on disk.

A running server is not restarted; restart it to run the new version.)";

// The base64 key is the line that nqdb-release-sign keygen prints. The two examples differ in
// --yes alone.
const char* const kUpdateExample = R"(  .\nqdb update --release-pubkey <base64 key> --update-manifest-url https://releases.example.com/release/manifest
  .\nqdb update --yes --release-pubkey <base64 key> --update-manifest-url https://releases.example.com/release/manifest)";

// Parent text of the broker commands. Its bootstrap entry is the short form of
// kBrokerBootstrapLong, so the two have to be kept in step.
const char* const kBrokerLong = R"(Operator escape hatches for the NQ broker connection.

  bootstrap   Re-publish this instance's identity to the broker

Broker registration runs on every start of the server. Use bootstrap after the
broker operator cleared this installation's key row (through the broker's
/pki/emergency-revoke) to re-publish the keys without a restart.)";

// The key paths must be the ones serve uses: another identity file would sign the request with
// another key and publish that key instead of this installation's.
const char* const kBrokerBootstrapLong = R"(Re-publishes this installation's Ed25519 signing public key and X25519
encryption public key to the broker's key directory.

It needs the same flags as serve to find the database and the key files. The
request is signed with the identity key, so the broker accepts it on its
public lane.)";

// Shows the SQLite case, where --sqlite-dsn stands in place of the --db- flags of the PostgreSQL
// examples.
const char* const kBrokerBootstrapExample = R"(  .\nqdb broker bootstrap --broker-url https://broker.example.com --identity-key-path ./identity.pem --encryption-key-path ./encryption.pem --sqlite-dsn ./nq.db)";

// The JSON block lists the seventeen keys of the table in ParseSeed, so a key added there belongs
// here too. A null counts as missing, but an empty string is a value and is passed on. For
// example, a file holding just yara_ci_branch hands over one setting and leaves the other sixteen
// as stored.
const char* const kSeedPlatformConfigLong = R"(Seeds the PlatformConfig record from a JSON file. Run it before the server
starts, for example from a secret mounted into a Kubernetes init Job. Running
it again with the same file changes nothing.

The JSON mirrors the body of the admin configuration update: only the keys
present are written, missing keys keep their stored values.

  {
    "stripe_secret_key": "sk_live_...",
    "stripe_webhook_secret": "whsec_...",
    "stripe_publishable_key": "pk_live_...",
    "google_client_id": "...apps.googleusercontent.com",
    "google_client_secret": "...",
    "resend_api_key": "re_...",
    "forgejo_base_url": "https://git.example.com",
    "forgejo_token": "...",
    "forgejo_repo": "owner/repo",
    "marketplace_url": "https://market.example.com",
    "svc_base_url": "https://svc.example.com",
    "svc_jwt_secret": "...",
    "svc_callback_url": "https://nq.example.com/api/v1/svc/callback",
    "yara_ci_token": "...",
    "yara_ci_owner": "...",
    "yara_ci_repo": "...",
    "yara_ci_branch": "main"
  })";

// The file is read and parsed before the database is opened, so the path must be readable where
// the command itself runs.
const char* const kSeedPlatformConfigExample = R"(  .\nqdb seed-platform-config --from /secrets/platform-config.json --db-host db.internal --db-name nq --db-username nq --db-password '...')";

// The tenant rule is for a first run. An interrupted run leaves its progress in the target, and
// running the same command again goes on from there without --force. The source's sealing key is
// not among the files named as left behind, because CarrySealKey takes it along.
const char* const kMigrateDBLong = R"(Copies every row of a local SQLite installation into a fresh PostgreSQL
database, once, when moving to a PostgreSQL deployment. --from-sqlite names the
source; the PostgreSQL flags of serve name the target:

  .\nqdb migrate-db --from-sqlite ./nq.db --db-host localhost --db-port 5432 --db-name nq --db-username nq --db-password '...' --db-sslmode disable

The target schema is created automatically. The target must not hold any
tenants yet unless --force is given. The ledger and the key files
(identity.pem, encryption.pem) are not copied.)";

// A variable's name is the flag's in capitals, with dashes as underscores, after the prefix:
// --broker-poll-interval gives NQDB_BROKER_POLL_INTERVAL. NQ_METRICS in the --metrics-port row has
// another prefix and is no flag's variable. The 0 in that row matches StartMetricsServer, which
// opens no dedicated listener for a port below 1. The columns are aligned with spaces, so a longer
// flag name means shifting its whole row.
const char* const kEnterpriseLong = R"(Production / multi-user deployment flags.

Every flag also reads its NQDB_ environment variable (--db-host reads
NQDB_DB_HOST); a value given on the command line wins.

First-start admin:
  --admin-email            NQDB_ADMIN_EMAIL            required outside local mode
  --admin-password         NQDB_ADMIN_PASSWORD         default: generated, shown once
  --tenant-name            NQDB_TENANT_NAME            default: local part of --admin-email

Server:
  --host                   NQDB_HOST                   default: 127.0.0.1 in local mode
  --port                   NQDB_PORT                   default: 8181
  --public-url             NQDB_PUBLIC_URL             default: the request's origin
  --cookie-domain          NQDB_COOKIE_DOMAIN          default: host-only cookies
  --deployment             NQDB_DEPLOYMENT             default: hosted with --db-host, else local
  --environment            NQDB_ENVIRONMENT            default: prod
  --metrics-port           NQDB_METRICS_PORT           default: 9000 (0: on --port; NQ_METRICS=false: off)
  --body-limit-mb          NQDB_BODY_LIMIT_MB          default: 64
  --error-log              NQDB_ERROR_LOG              default: ./errors.log
  --upload-dir             NQDB_UPLOAD_DIR             default: ./uploads

PostgreSQL database:
  --db-host                NQDB_DB_HOST                default: empty (SQLite)
  --db-port                NQDB_DB_PORT                default: 5432
  --db-name                NQDB_DB_NAME                default: empty
  --db-username            NQDB_DB_USERNAME            default: empty
  --db-password            NQDB_DB_PASSWORD            default: empty
  --db-sslmode             NQDB_DB_SSLMODE             default: require

TLS:
  --tls-hosts              NQDB_TLS_HOSTS              default: empty (ACME certificates, ports 443 and 80)
  --tls-cert               NQDB_TLS_CERT               default: empty (static certificate file)
  --tls-key                NQDB_TLS_KEY                default: empty (key of --tls-cert)

Secrets and identity:
  --jwt-secret             NQDB_JWT_SECRET             required in production: 32 random bytes as hex
                                                       (openssl rand -hex 32)
  --identity-key-path      NQDB_IDENTITY_KEY_PATH      default: ./identity.pem
  --encryption-key-path    NQDB_ENCRYPTION_KEY_PATH    default: ./encryption.pem

Federation broker:
  --broker-url             NQDB_BROKER_URL             default: derived
  --broker-poll-interval   NQDB_BROKER_POLL_INTERVAL   default: 60 (seconds; 0 disables)

  A self-hosted installation derives the public broker when --broker-url is
  unset: the address of --public-broker-url (NQDB_PUBLIC_BROKER_URL), or for
  the demo installation (--demo-public-url) --demo-broker-url. None of them has
  a built-in value, so without them federation stays off. An empty
  --broker-url opts out of federation. The environment dev never derives a
  broker.

Audit ledger:
  --ledger-host            NQDB_LEDGER_HOST            default: empty (embedded ledger server)
  --ledger-grpc-port       NQDB_LEDGER_GRPC_PORT       default: 3322
  --ledger-db              NQDB_LEDGER_DB              default: defaultdb
  --ledger-user            NQDB_LEDGER_USER            default: none (supplied by the operator)
  --ledger-password        NQDB_LEDGER_PASSWORD        default: none (supplied by the operator)
  --ledger-state-dir       NQDB_LEDGER_STATE_DIR       default: the working directory
  --no-ledger              NQDB_NO_LEDGER              default: false

Migrating from a local SQLite installation:
  .\nqdb migrate-db --from-sqlite ./nq.db --db-host localhost --db-port 5432 --db-name nq --db-username nq --db-password '...' --db-sslmode disable

Internal testing flags: .\nqdb help testing)";

// The flag --admin-password stands here and in kEnterpriseLong with different wording but the same
// variable, so a change to it touches both texts.
const char* const kTestingLong = R"(Internal flags used by CI and the test harness, and for local development.
They are not part of the supported surface and may change without notice.

  --test                   NQDB_TEST                   loose CORS, /metrics, debug logs (default: false)
  --fixtures, -f           NQDB_FIXTURES               load test data at start (only with --test or locally)
  --fixtures-file          NQDB_FIXTURES_FILE          the fixture users' passwords and session tokens
  --sqlite-dsn             NQDB_SQLITE_DSN             explicit SQLite DSN
  --admin-password         NQDB_ADMIN_PASSWORD         fixed admin password, for reproducible CI)";

}  // namespace nq::cmd::help
