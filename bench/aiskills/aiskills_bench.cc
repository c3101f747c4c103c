// AI skills: an ingest proposal of 1,000 indicators and 5 clusters committed
// through CommitIngestProposal (what a confirmation and the automatic
// approval commit once the run is claimed) beside the same rows (the nodes,
// the edges, an audit row and a provenance row for each) inserted by hand
// in one transaction over sqlite3 or libpq, on the same database (a SQLite
// file in WAL mode as served; PostgreSQL when NQ_TEST_PG_DSN names a server);
// every iteration writes fresh values. And fetch_url of a 5 MiB HTML page
// with its reduction to text, called through the tool registry as a model
// calls it, beside `curl -s` fetching the same page from the same loopback
// server.
#include "aiskills/ingest.h"
#include "aiskills/tools.h"
#include "core/address_guard.h"
#include "data/client.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "support/gbench.h"
#include "tavik/tool.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

// Runs two pairs of benchmarks, each pair doing one job through the service and again with plain
// tools. The ingest pair shares a Fixture per backend, handed out by Seeded; its round counter
// feeds NextRound, so both sides write proposals of one shape whose round number keeps rising from
// one benchmark to the other. The by-hand side queues its rows in RowInserter objects and has to
// flush them before it commits. The fetch pair shares one PageServer, whose thread answers while
// the benchmark thread waits.
extern char** environ;

namespace nq {
namespace {

using benchsql::Ctx;
using benchsql::Must;
using nlohmann::json;

// ---- the ingest proposal

constexpr int kIndicators = 1000;
// MakeProposal picks by i % 8, so 1,000 indicators hold 125 of each type. The order also decides
// the cluster, which goes by i % 4: sha256 and ipv6, at 3 and 7, are the types that name none.
const char* const kTypes[] = {"ipv4", "domain", "url", "sha256", "md5", "email", "file_path", "ipv6"};

// Clusters are referred to by name, from an indicator as well as from related_to. The first
// cluster is the main one, and BM_IngestByHand relies on that position.
struct Proposal {
  std::vector<aiskills::IngestIndicator> indicators;
  std::vector<aiskills::IngestCluster> clusters;
};

// Round `round`'s proposal: values no earlier round used. The campaign is
// the main cluster; every fourth indicator names no cluster and forms it.
Proposal MakeProposal(int64_t round) {
  Proposal p;
  const std::string r = std::to_string(round);
  // The related_to lists hold three names in all, which is where the 3 in the expected kIndicators
  // + 3 edges comes from. The last cluster has no description and no relation, and no indicator
  // names it.
  p.clusters = {{"Operation Tidewater " + r, "campaign", "A phishing wave against port operators.", {}},
                {"Sandcrab " + r, "malware", "Loader dropped by the lure documents.", {"Operation Tidewater " + r}},
                {"Gull Team " + r, "actor", "The operators behind the wave.", {"Operation Tidewater " + r}},
                {"Kelpdrop " + r, "tool", "Their exfiltration helper.", {"Sandcrab " + r}},
                {"CVE-2026-" + r, "cve", "", {}}};
  for (int i = 0; i < kIndicators; ++i) {
    const std::string type = kTypes[i % 8];
    const std::string n = r + "-" + std::to_string(i);
    std::string value;
    // Dividing by 250 keeps the last two octets in range: indicator 992 of round 7 becomes
    // 10.7.3.242.
    if (type == "ipv4") value = "10." + std::to_string(round % 250) + "." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    else if (type == "ipv6") value = "2001:db8:" + std::to_string(round % 65536) + "::" + std::to_string(i);
    else if (type == "domain") value = "c2-" + n + ".example.net";
    else if (type == "url") value = "https://lure-" + n + ".example.org/invoice.docm";
    else if (type == "email") value = "billing-" + n + "@example.com";
    else if (type == "file_path") value = "C:\\Users\\Public\\" + n + ".dll";
    else value = std::string(type == "md5" ? 32 : 64, 'a') + n;
    // Remainders 0, 1 and 2 pick clusters 1, 2 and 3, and remainder 3 leaves the name empty.
    // Indicator 5, an email, gets 5 % 4 + 1 = 2, the actor cluster.
    const std::string cluster = i % 4 == 3 ? std::string() : p.clusters[static_cast<size_t>(i % 4 + 1)].name;
    p.indicators.push_back({type, value, "seen in the lure of round " + r, cluster});
  }
  return p;
}

// What the two ingest benchmarks share on one backend: db is the client the service writes
// through, raw the handle for hand-written SQL on the same database. The rounds counter lives here
// and not in a benchmark function because the library may call such a function several times while
// it settles on an iteration count, and a local counter would start again at 1 and repeat values.
struct Fixture {
  data::Client db;
  std::unique_ptr<benchsql::Raw> raw;
  bool pg = false;
  Uuid tenant, actor;
  int64_t rounds = 0;
};

// The database of a backend (0 SQLite, 1 PostgreSQL), made on first use.
std::unique_ptr<Fixture> Seed(bool pg) {
  auto made_fixture = std::make_unique<Fixture>();
  Fixture* x = made_fixture.get();
  x->pg = pg;
  auto made_db = benchsql::OpenBenchDatabase(x->pg, "aiskills_bench");
  x->db = made_db.db;
  const std::string& dsn = made_db.dsn;
  // The tenant comes first because the user is created with its ID. Both IDs then go into the rows
  // of either ingest benchmark.
  x->tenant = Must(x->db.Tenant().Create().SetName("Acme").Save(Ctx()), "tenant")->ID;
  x->actor = Must(x->db.User()
                      .Create()
                      .SetEmail("analyst@acme.example")
                      .SetUsername("analyst")
                      .SetFirstName("A")
                      .SetLastName("N")
                      .SetPassword("x")
                      .SetEnabled(true)
                      .SetSessionExpire(Time::Now())
                      .SetTenantID(x->tenant)
                      .Save(Ctx()),
                  "actor")
                 ->ID;
  if (x->pg) x->raw = std::make_unique<benchsql::PgRaw>(dsn);
  else {
    // As the data layer sets up its writing connection: a transaction of a
    // few thousand rows stays in its page cache rather than spilling.
    x->raw = std::make_unique<benchsql::SqliteRaw>(dsn);
    // These settings belong to a connection, so the raw one needs its own. A negative cache_size
    // counts KiB, making -16384 a cache of 16 MiB; wal_autocheckpoint counts pages, and
    // journal_size_limit counts bytes, here 64 MiB.
    x->raw->Exec("PRAGMA temp_store = MEMORY; PRAGMA cache_size = -16384; PRAGMA wal_autocheckpoint = 8192; "
                 "PRAGMA journal_size_limit = 67108864");
  }
  return made_fixture;
}

Fixture& Seeded(int backend) { return benchsql::OnFirstUse<Fixture>(backend, Seed); }

// Leaves resolved_model at its default. BM_IngestByHand still writes that key into its provenance
// JSON.
aiskills::SkillProvenance ProvenanceOf(const std::string& run_id) {
  aiskills::SkillProvenance p;
  p.source = "skill";
  p.skill_name = "ingest-osint-blog";
  p.skill_version = "1.0.0";
  p.run_id = run_id;
  p.provider = "openai";
  return p;
}

// The next round's proposal and provenance, made outside the timing.
std::pair<Proposal, aiskills::SkillProvenance> NextRound(benchmark::State& state, Fixture& f) {
  // Building a thousand indicators is kept off the clock. The counter is raised before use, so the
  // first round is 1, and a new run id goes with each proposal.
  state.PauseTiming();
  std::pair<Proposal, aiskills::SkillProvenance> r{MakeProposal(++f.rounds), ProvenanceOf(Uuid::New().String())};
  state.ResumeTiming();
  return r;
}

void BM_IngestService(benchmark::State& state) {
  Fixture& f = Seeded(static_cast<int>(state.range(0)));
  int64_t rows = 0;
  for (auto _ : state) {
    const auto [p, prov] = NextRound(state, f);
    auto out = aiskills::CommitIngestProposal(Ctx(), f.db, "green", p.indicators, f.actor, f.tenant, p.clusters, prov);
    // A full commit creates 1,000 + 5 nodes and 1,000 forms edges + 3 related_to edges. Anything
    // less would be timed as if it were the same work as the by-hand side, so the run ends with an
    // error instead, giving the first skip reason, or "-" when the counts differ though nothing
    // was skipped.
    if (!out.skipped.empty() || out.created.size() != kIndicators + 5 || out.edges.size() != kIndicators + 3) {
      state.SkipWithError(("skipped: " + (out.skipped.empty() ? std::string("-") : out.skipped[0].reason)).c_str());
      return;
    }
    // Counts nodes and edges, 2,008 a round, and leaves out the audit and provenance rows.
    // BM_IngestByHand counts the same way, so the two rates can be compared.
    rows += static_cast<int64_t>(out.created.size() + out.edges.size());
  }
  state.counters["items"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

// Inserts rows of one table by hand, up to kChunk rows a statement (the
// statement shape the data layer sends), each statement prepared once.
// `tuple(first)` gives one row's "(...)" with its parameters numbered from
// `first`; every row binds `width` values.
class RowInserter {
 public:
  // With 1,005 nodes a round this gives statements of 500, 500 and 5 rows; a full statement of
  // five values a row binds 2,500 parameters.
  static constexpr size_t kChunk = 500;
  RowInserter(benchsql::Raw& raw, std::string head, int width, std::function<std::string(int)> tuple)
      : raw_(raw), head_(std::move(head)), width_(width), tuple_(std::move(tuple)) {}
  // Sends a statement by itself only when the chunk is full. Smaller remainders stay queued, so
  // the caller must call Flush before it writes rows that depend on them and before COMMIT.
  void Add(std::vector<std::string> row) {
    rows_.push_back(std::move(row));
    if (rows_.size() == kChunk) Flush();
  }
  void Flush() {
    // Nothing is queued when the rows came to an exact multiple of kChunk, since Add has sent them
    // already; a VALUES list without rows would not be valid SQL.
    if (rows_.empty()) return;
    // The SQL text depends only on the number of rows, so that number is the key. A new entry
    // starts as null and is prepared below; later rounds with the same remainders find theirs
    // ready.
    auto& st = stmts_[rows_.size()];
    if (!st) {
      std::string sql = head_ + " VALUES ";
      // Row r starts at parameter 1 + r * width_: with a width of 5, the third row (r = 2) starts
      // at 11.
      for (size_t r = 0; r < rows_.size(); ++r) sql += (r ? ", " : "") + tuple_(1 + static_cast<int>(r) * width_);
      st = raw_.Prepare(sql);
    }
    // Binds straight through in row order with one running position, matching the numbering above.
    // A row must therefore hold exactly width_ values; one too few would shift the values of the
    // rows after it.
    int at = 1;
    for (const auto& row : rows_)
      for (const auto& v : row) st->Text(at++, v);
    st->Step();
    // The statement is kept for the next flush of this size, so it has to be ready to be bound
    // again.
    st->Reset();
    rows_.clear();
  }

 private:
  // Held by reference: the connection must outlive this object and the statements it has prepared.
  benchsql::Raw& raw_;
  std::string head_;
  int width_;
  std::function<std::string(int)> tuple_;
  std::vector<std::vector<std::string>> rows_;
  std::map<size_t, std::unique_ptr<benchsql::Stmt>> stmts_;
};

// One row's tuple from `shape`, whose `at(k)` names the row's k-th
// parameter: "$n" on PostgreSQL, "?n" on SQLite (numbered, not named).
std::function<std::string(int)> Tuple(bool pg, std::function<std::string(std::function<std::string(int)>)> shape) {
  const char* mark = pg ? "$" : "?";
  // The parameter k counts from 0 within the row: with first = 11, at(0) gives $11 and at(4) gives
  // $15 on PostgreSQL. Everything is captured by value because the returned function outlives this
  // call. A shape may use the same k twice, and one bound value then fills both columns.
  return [shape, mark](int first) { return shape([first, mark](int k) { return mark + std::to_string(first + k); }); };
}

// The same rows by hand: the nodes, then the edges, each with an audit row
// and a provenance row, all in one transaction.
void BM_IngestByHand(benchmark::State& state) {
  Fixture& f = Seeded(static_cast<int>(state.range(0)));
  auto& raw = *f.raw;
  using At = std::function<std::string(int)>;
  RowInserter nodes(raw,
                    "INSERT INTO graph_nodes (id, created_at, updated_at, tlp, archived, type_name, properties, "
                    "verdict, draft, source_system, graph_node_org, graph_node_created_by)",
                    5, Tuple(f.pg, [&](At at) {
                      // Five values are bound for twelve columns: id, time (used for both
                      // created_at and updated_at), type name, properties and tenant. The order
                      // must match the row that add_node queues. The rest is the same for all
                      // nodes and stands in the text, including 'green', the level
                      // BM_IngestService passes.
                      return "(" + at(0) + ", " + at(1) + ", " + at(1) + ", 'green', false, " + at(2) + ", " + at(3) +
                             ", 'unknown', false, 'manual', " + at(4) + ", '" + f.actor.String() + "')";
                    }));
  RowInserter edges(raw,
                    "INSERT INTO graph_edges (id, created_at, updated_at, tlp, archived, type_name, confidence, "
                    "source_type, verdict, draft, graph_edge_org, graph_node_outbound_edges, "
                    "graph_node_inbound_edges)",
                    5, Tuple(f.pg, [&](At at) {
                      // Here at(3) is the node the edge leaves and at(4) the node it enters, in
                      // the order add_edge queues them. The tenant is part of the text, unlike in
                      // the nodes' tuple.
                      return "(" + at(0) + ", " + at(1) + ", " + at(1) + ", 'white', false, " + at(2) +
                             ", 'moderate', 'system', 'unknown', false, '" + f.tenant.String() + "', " + at(3) + ", " +
                             at(4) + ")";
                    }));
  RowInserter audits(raw,
                     "INSERT INTO audit_logs (id, created_at, updated_at, tlp, archived, action, resource_type, "
                     "resource_id, payload, ledger_tx_id, audit_log_tenant, audit_log_actor)",
                     4, Tuple(f.pg, [&](At at) {
                       // Binds only four values, so the width given above is 4; at(2) is the
                       // resource type and at(3) the resource id.
                       return "(" + at(0) + ", " + at(1) + ", " + at(1) + ", 'white', false, 'create', " + at(2) +
                              ", " + at(3) + ", '{}', 0, '" + f.tenant.String() + "', '" + f.actor.String() + "')";
                     }));
  RowInserter ledger(raw,
                     "INSERT INTO immutable_ledger_entries (id, created_at, updated_at, tlp, archived, resource_type, "
                     "resource_id, permission_scope, hash, immudb_tx_id, provenance, immutable_ledger_entry_tenant)",
                     5, Tuple(f.pg, [&](At at) {
                       // The last bound value is the provenance JSON, which is the same text for
                       // all the rows of a round.
                       return "(" + at(0) + ", " + at(1) + ", " + at(1) + ", 'white', false, " + at(2) + ", " + at(3) +
                              ", 'graph:write', '', 0, " + at(4) + ", '" + f.tenant.String() + "')";
                     }));
  int64_t rows = 0;
  for (auto _ : state) {
    const auto [p, prov] = NextRound(state, f);
    // The clock is running again here, so this serialisation is part of the measured time. It
    // happens once a round.
    const std::string prov_text = json{{"source", prov.source},        {"skill_name", prov.skill_name},
                                       {"skill_version", prov.skill_version}, {"run_id", prov.run_id},
                                       {"provider", prov.provider}, {"resolved_model", prov.resolved_model}}
                                      .dump();
    // Keeps the order of writing, nodes first and then edges. The audit rows, the ledger rows and
    // the item count are all taken from this list.
    std::vector<std::pair<std::string, const char*>> written;  // id, resource type
    // Only queues the row. The id is made here and not by the database, so edges can name a node
    // without reading anything back.
    auto add_node = [&](const std::string& type_name, const json& props) {
      std::string id = Uuid::New().String();
      nodes.Add({id, Time::Now().UTC().RFC3339(), type_name, props.dump(), f.tenant.String()});
      written.emplace_back(id, "GraphNode");
      return id;
    };
    // On SQLite, IMMEDIATE takes the write lock at once and not at the first INSERT. PostgreSQL
    // has no such form of BEGIN.
    raw.Exec(f.pg ? "BEGIN" : "BEGIN IMMEDIATE");
    std::vector<std::pair<std::string, std::string>> indicators;  // id, cluster
    for (const auto& i : p.indicators) {
      auto mapped = aiskills::IndicatorNodeType(i.type);
      // Starts from the properties that belong to the mapped type and sets value and context on
      // top.
      json props = mapped->second;
      props["value"] = i.value;
      props["context"] = i.context;
      indicators.emplace_back(add_node(mapped->first, props), i.cluster);
    }
    // Indicators and related_to lists know clusters by name, while edges need ids; this map leads
    // from one to the other.
    std::map<std::string, std::string> clusters;  // name, id
    for (const auto& c : p.clusters) {
      json props = {{"name", c.name}, {"kind", c.kind}};
      if (!c.description.empty()) props["description"] = c.description;
      clusters[c.name] = add_node("cluster", props);
    }
    // Two full statements have gone out by now and the last 5 of the 1,005 nodes are still queued.
    // They have to be in the table before the edges that refer to them.
    nodes.Flush();
    // Writes audit rows for the entries of written from the given index to the end: first 0 for
    // the nodes, then first_edge, which is 1,005, for the edges. Passing 0 again would audit the
    // nodes twice.
    auto flush_audited = [&](size_t from) {
      for (size_t k = from; k < written.size(); ++k)
        audits.Add({Uuid::New().String(), Time::Now().UTC().RFC3339(), written[k].second, written[k].first});
      audits.Flush();
    };
    flush_audited(0);
    const size_t first_edge = written.size();
    auto add_edge = [&](const std::string& type_name, const std::string& from, const std::string& to) {
      std::string id = Uuid::New().String();
      edges.Add({id, Time::Now().UTC().RFC3339(), type_name, from, to});
      written.emplace_back(id, "GraphEdge");
    };
    const std::string& main = clusters[p.clusters[0].name];
    // An empty name stands for the main cluster. That is one indicator in four, so 250 of these
    // edges go there.
    for (const auto& [id, cluster] : indicators) add_edge("forms", id, cluster.empty() ? main : clusters[cluster]);
    for (const auto& c : p.clusters)
      for (const auto& to : c.related_to) add_edge("related_to", clusters[c.name], clusters[to]);
    edges.Flush();
    flush_audited(first_edge);
    for (const auto& [id, type] : written)
      ledger.Add({Uuid::New().String(), Time::Now().UTC().RFC3339(), type, id, prov_text});
    ledger.Flush();
    raw.Exec("COMMIT");
    // Written holds 2,008 entries, though the transaction inserted three rows for each: the row
    // itself, its audit row and its ledger row.
    rows += static_cast<int64_t>(written.size());
  }
  state.counters["items"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

// ---- fetch_url beside curl

constexpr size_t kPageBytes = size_t{5} << 20;

// An article page of exactly 5 MiB: styles and scripts, headings,
// paragraphs with links and entities, lists and tables.
std::string MakePage() {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Threat report</title>\n"
      "<style>body{font:14px sans-serif} .ioc{color:#a00} table td{padding:2px 4px}</style>\n"
      "<script>window.dataLayer = window.dataLayer || []; function gtag(){dataLayer.push(arguments);}</script>\n"
      "</head><body><div class=\"page\">\n";
  // Kept apart so that its length can be counted while the page grows, and the closing tags
  // survive the cut below.
  const std::string tail = "</div></body></html>\n";
  for (int i = 0; page.size() + tail.size() < kPageBytes; ++i) {
    const std::string n = std::to_string(i);
    // Gives the reduction its harder cases: tags inside a script's string, named and numeric
    // entities, runs of spaces and blank lines.
    page += "<section id=\"s" + n + "\"><h2>Finding " + n + "</h2>\n<p>The operators of wave " + n +
            " sent lures from <a href=\"https://example.org/a/" + n + "\">billing&#64;example.com</a> &amp; "
            "staged the loader at <span class=\"ioc\">c2-" + n + ".example.net</span> &mdash; the &quot;invoice&quot; "
            "document asks to enable macros&nbsp;first.</p>\n<script type=\"text/javascript\">track(" + n +
            ", '<p>not text</p>');</script>\n<ul><li>SHA-256 <code>" + std::string(64, 'c') + "</code></li><li>IP "
            "<b>198.51.100." + std::to_string(i % 250) + "</b></li><li>Path C:\\Users\\Public\\" + n +
            ".dll</li></ul>\n<table><tr><th>First seen</th><th>Last seen</th></tr><tr><td>2026-05-0" +
            std::to_string(i % 9 + 1) + "</td><td>2026-06-1" + std::to_string(i % 9) + "</td></tr></table>\n"
            "<div class=\"note\">   Analysts &lt;at&gt; the desk rate this &#39;high&#39;.   </div>\n\n\n</section>\n";
  }
  // The loop stops at or past the target, usually in excess by part of a section. Cutting the
  // body, even in the middle of a tag, makes body and tail together exactly 5,242,880 bytes.
  if (page.size() + tail.size() > kPageBytes) page.resize(kPageBytes - tail.size());
  return page + tail;
}

// Serves the page to every request, one connection at a time, each closed
// after the answer (as a plain server does for curl and for the tool alike).
class PageServer {
 public:
  explicit PageServer(std::string page) {
    // Header and page are joined once, so serving a request is nothing but sending these bytes.
    answer_ = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
              std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, which lets the system choose a free one; getsockname below reads back
    // which it was, for the URL.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("page server: cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/reports/tidewater.html";
    // Started last, because Loop reads the listening socket and the answer as soon as it runs.
    thread_ = std::thread([this] { Loop(); });
  }
  ~PageServer() {
    // The order matters: the thread must have ended before the socket is closed, or it could poll
    // a descriptor that is no longer its own.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  const std::string& Url() const { return url_; }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The wait ends after 100 ms at the latest, so an idle server notices stop_ soon and the
      // destructor's join returns.
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }
  void Serve(int c) {
    std::string in;
    char buf[8192];
    // Reads to the blank line that ends the request's headers, which may arrive in several pieces.
    // The request is not looked at further. If the peer closes first, Serve returns without an
    // answer.
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string_view out = answer_;
    while (!out.empty()) {
      // A send may take only part of the 5 MiB, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the peer into an error return; otherwise SIGPIPE would end the whole process.
      ssize_t n = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      out.remove_prefix(static_cast<size_t>(n));
    }
    ::shutdown(c, SHUT_WR);
    // Waits for the client to close its side. Closing with unread input could reset the connection
    // and cost the client the end of the page.
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
  }
  std::string answer_, url_;
  int fd_ = -1;
  // Atomic because the destructor's thread sets it while the server's thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The page is built and the server started on the first call, which both fetch benchmarks make
// before their timed loops. It then serves until the program ends.
PageServer& Server() {
  static PageServer server(MakePage());
  return server;
}

void BM_FetchURLService(benchmark::State& state) {
  PageServer& srv = Server();
  tavik::tool::Registry tools;
  net::AddressPolicy bench_only;  // the loopback server; the tool refuses loopback otherwise
  bench_only.allow = net::ParseCidrList("127.0.0.1/32").value();
  aiskills::RegisterTools(tools, {.outbound = bench_only});
  auto fetch = tools.Get("fetch_url").value();
  tavik::tool::RunContext rc;
  rc.run_id = Uuid::New().String();
  rc.skill_name = "ingest-osint-blog";
  rc.tenant_id = Uuid::New().String();
  rc.user_id = Uuid::New().String();
  const std::string args = json{{"url", srv.Url()}}.dump();
  for (auto _ : state) {
    auto out = fetch->Invoke(Ctx(), rc, args);
    if (!out.ok()) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->data());
  }
  // Counts the bytes of the page and not of the reduced text, so that the throughput compares with
  // curl's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPageBytes));
}

void BM_FetchURLCurl(benchmark::State& state) {
  PageServer& srv = Server();
  std::string url = srv.Url();
  // The argument vector takes pointers to writable characters, which string literals are not. The
  // url string must live as long as argv points into it.
  char curl[] = "curl", silent[] = "-s";
  char* argv[] = {curl, silent, url.data(), nullptr};
  posix_spawn_file_actions_t to_null;
  posix_spawn_file_actions_init(&to_null);
  // Keeps the page out of the benchmark's own output, while curl still reads and writes all of it.
  posix_spawn_file_actions_addopen(&to_null, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    // Each iteration pays for starting a process as well as for the transfer. Checked in order:
    // the spawn, the wait for this very child, a normal exit, and exit code 0.
    if (posix_spawnp(&pid, "curl", &to_null, nullptr, argv, environ) != 0 || ::waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      // Leaves the loop without returning, so the file actions below are still destroyed.
      break;
    }
  }
  posix_spawn_file_actions_destroy(&to_null);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPageBytes));
}

BENCHMARK(BM_IngestService)->Apply(benchsql::BackendsRealTime);
BENCHMARK(BM_IngestByHand)->Apply(benchsql::BackendsRealTime);
// Uses wall-clock time, because much of the work happens outside the benchmark thread: in the
// server's thread and, for curl, in a child process.
BENCHMARK(BM_FetchURLService)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FetchURLCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nq

int main(int argc, char** argv) { return nq::benchsql::RunBenchmarksThenDrop(argc, argv, "aiskills_bench"); }
