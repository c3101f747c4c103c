// The inventory's two heavy paths, on SQLite (a WAL file) and on PostgreSQL (a
// schema of its own, when NQ_TEST_PG_DSN names a server):
//   import  a generated .nessus report of 256 MiB (hosts with CPE tags and
//           findings with plug-in output), parsed and imported as the upload
//           route does, in a child process; nodes per second beside the same
//           nodes inserted raw (multi-row INSERTs in one transaction,
//           sqlite3 / libpq), and the child's peak resident memory beside a
//           child that only loads the file with pugixml
//   match   50,000 software products of the tenant against 200,000 CVE
//           records whose criteria name their products but never their
//           versions (every candidate is compared, nothing is written),
//           beside hand-written code that reads the same products
//           (sqlite3 / libpq) and looks the same criteria up
#include "core/context.h"
#include "core/strings.h"
#include "data/client.h"
#include "data/driver/driver.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/migrate/migrate.h"
#include "data/raw_store.h"
#include "inventory/inventory.h"
#include "inventory/nessus.h"
#include "vulns/match.h"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unordered_map>

namespace nq::bench {
namespace {

constexpr size_t kReportBytes = size_t{256} << 20;
constexpr int kProducts = 3000, kMatchProducts = 50000, kRecords = 200000;

template <class T>
T Must(Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}
void Must(const Error& e, const char* what) {
  if (e) {
    std::fprintf(stderr, "%s: %s\n", what, e.Message().c_str());
    std::exit(1);
  }
}

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Hosts of about 20 KiB until the file holds 256 MiB; each host names three
// of kProducts products by CPE and carries findings with plug-in output.
size_t WriteReport(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  std::string filler(900, 'x');
  out << "<?xml version=\"1.0\" ?>\n<NessusClientData_v2><Report name=\"bench\">\n";
  size_t written = 80, hosts = 0;
  std::string host;
  while (written < kReportBytes - 32 * 1024) {
    host.clear();
    host += fmt::format("<ReportHost name=\"10.{}.{}.{}\"><HostProperties>", hosts >> 16 & 255, hosts >> 8 & 255, hosts & 255);
    host += fmt::format("<tag name=\"host-fqdn\">host-{:06d}.corp.example</tag>", hosts);
    host += fmt::format("<tag name=\"host-ip\">10.{}.{}.{}</tag>", hosts >> 16 & 255, hosts >> 8 & 255, hosts & 255);
    host += "<tag name=\"HOST_END_TIMESTAMP\">1704164645</tag><tag name=\"operating-system\">Linux Kernel 5.14</tag>";
    for (int k = 0; k < 3; ++k) {
      const size_t p = (hosts * 7 + k * 1013) % kProducts;
      host += fmt::format("<tag name=\"cpe-{}\">cpe:/a:vendor{}:product{}:{}.{}</tag>", k, p % 97, p, p % 10, p % 7);
    }
    host += "</HostProperties>";
    for (int i = 0; i < 20; ++i) {
      host += fmt::format("<ReportItem pluginID=\"{}\" severity=\"{}\" pluginName=\"check {}\">", 10000 + i, i % 4, i);
      if (i % 4) host += fmt::format("<cve>CVE-2024-{}</cve>", (hosts + i) % 50000);
      host += "<plugin_output>" + filler + "</plugin_output></ReportItem>";
    }
    host += "</ReportHost>\n";
    out << host;
    written += host.size();
    ++hosts;
  }
  out << "</Report></NessusClientData_v2>\n";
  return hosts;
}

struct Mapped {
  std::string_view bytes;
  void* p = nullptr;
  size_t n = 0;
  explicit Mapped(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    struct stat st {};
    ::fstat(fd, &st);
    n = static_cast<size_t>(st.st_size);
    p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    bytes = std::string_view(static_cast<const char*>(p), n);
  }
  ~Mapped() { ::munmap(p, n); }
};

// Runs `child` in a forked process; its peak resident memory in MiB and the
// double it wrote back.
std::pair<double, double> InChild(const std::function<double()>& child) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    double v = child();
    (void)!::write(fds[1], &v, sizeof v);
    ::_exit(0);
  }
  ::close(fds[1]);
  double v = 0;
  (void)!::read(fds[0], &v, sizeof v);
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "a measured child failed\n");
    std::exit(1);
  }
  return {static_cast<double>(ru.ru_maxrss) / 1024.0, v};
}

struct Target {
  std::string name;
  std::function<data::Client()> open;            // a client on the database
  std::function<std::unique_ptr<RawStore>()> raw;  // the hand-written store
  std::function<void()> cleanup;
};

Target SqliteTarget(const std::filesystem::path& dir) {
  const std::string path = (dir / "inventory.db").string();
  auto c = Must(data::Client::Open("sqlite3", path), "open sqlite");
  Must(c.Schema().Create(Context::Background()), "migrate sqlite");
  (void)c.Close();
  return {"sqlite", [path] { return Must(data::Client::Open("sqlite3", path), "open sqlite"); },
          [path] { return OpenRawSqlite(path, ""); }, [] {}};
}

std::optional<Target> PostgresTarget() {
  const char* dsn = std::getenv("NQ_TEST_PG_DSN");
  if (!dsn || !*dsn) return std::nullopt;
  auto admin = Must(data::driver::Open("postgres", dsn), "open postgres");
  const std::string schema = "bench_inventory_" + std::to_string(::getpid());
  Must(admin->Exec(Context::Background(), "CREATE SCHEMA " + schema, {}), "create schema");
  const std::string conninfo = std::string(dsn) + " options='-c search_path=" + schema + "'";
  auto c = Must(data::Client::Open("postgres", conninfo), "open postgres");
  Must(c.Schema().Create(Context::Background()), "migrate postgres");
  (void)c.Close();
  return Target{"postgres", [conninfo] { return Must(data::Client::Open("postgres", conninfo), "open postgres"); },
                [conninfo] { return OpenRawPostgres(conninfo); },
                [admin, schema] { (void)admin->Exec(Context::Background(), "DROP SCHEMA IF EXISTS " + schema + " CASCADE", {}); }};
}

Uuid NewTenant(data::Client& db, const std::string& name) {
  return Must(db.Tenant().Create().SetName(name).Save(Context::Background()), "tenant")->ID;
}

void ClearGraph(data::Client& db) {
  for (const char* t : {"graph_edges", "graph_nodes", "audit_logs"}) {
    Must(db.config().driver->Exec(Context::Background(), std::string("DELETE FROM ") + t, {}), "clear");
  }
}

void ImportOn(Target& t, const std::string& report, double pugi_mib) {
  data::Client db = t.open();
  ClearGraph(db);
  const Uuid tenant = NewTenant(db, "import-" + t.name);
  (void)db.Close();
  // The import in a child, as the upload route reads it: the mapped file,
  // Parse, Import.
  auto [import_mib, nodes_per_s] = InChild([&] {
    data::Client c = t.open();
    Mapped file(report);
    const auto t0 = std::chrono::steady_clock::now();
    auto assets = Must(nessus::Parse(file.bytes), "parse");
    const double parse_s = Seconds(t0);
    inventory::Target to{&c, nullptr, tenant, Uuid()};
    auto r = Must(inventory::Import(Context::Background(), to, "nessus", assets), "import");
    const double s = Seconds(t0);
    if (!r.Warnings.empty()) std::fprintf(stderr, "import warning: %s\n", r.Warnings.front().c_str());
    std::fprintf(stderr, "  %s: parse %.2f s, import %.2f s (%lld nodes, %lld edges)\n", t.name.c_str(), parse_s,
                 s - parse_s, static_cast<long long>(r.SystemsCreated + r.ProductsCreated),
                 static_cast<long long>(r.EdgesCreated));
    (void)c.Close();
    return static_cast<double>(r.SystemsCreated + r.ProductsCreated) / s;
  });
  // The same nodes raw: what the import wrote, read back and inserted again.
  data::Client c = t.open();
  auto rows = Must(c.GraphNode().Query().All(Context::Background()), "read back");
  std::vector<NodeInput> in;
  in.reserve(rows.size());
  for (const auto& n : rows) in.push_back({n->TypeName, n->Properties, tenant});
  rows.clear();
  ClearGraph(c);
  auto raw = t.raw();
  const auto t0 = std::chrono::steady_clock::now();
  raw->CreateChunked(in, 500);
  const double raw_rate = static_cast<double>(in.size()) / Seconds(t0);
  raw.reset();
  ClearGraph(c);
  (void)c.Close();
  std::printf("import   %-9s %9zu nodes %12.0f nodes/s %12.0f raw nodes/s %6.0f%%   peak %6.0f MiB, pugixml %6.0f MiB (%.2fx)\n",
              t.name.c_str(), in.size(), nodes_per_s, raw_rate, 100 * nodes_per_s / raw_rate, import_mib, pugi_mib,
              import_mib / pugi_mib);
}

// The records: each names one product by CPE with a version no product has.
std::vector<vulnfeed::Record> Records() {
  std::vector<vulnfeed::Record> out(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    out[i].CVEID = fmt::format("CVE-2030-{}", i);
    for (int k = 0; k < 2; ++k) {
      const int p = (i * 13 + k * 7919) % kMatchProducts;
      vulnfeed::CPEMatch m;
      m.Criteria = fmt::format("cpe:2.3:a:vendor{}:product{}:9.{}.{}:*:*:*:*:*:*:*", p % 97, p, i % 10, k);
      m.Vulnerable = true;
      out[i].CPEMatches.push_back(std::move(m));
    }
  }
  return out;
}

// The hand-written look-up: products by lower-cased name, the criterion's
// fields split once, exact vendor and version tests.
int64_t HandMatch(const std::vector<inventory::Product>& products, const std::vector<vulnfeed::Record>& records) {
  std::unordered_map<std::string, std::vector<const inventory::Product*>> by_name;
  for (const auto& p : products) by_name[strings::Lower(p.Name)].push_back(&p);
  int64_t hits = 0;
  for (const auto& r : records) {
    for (const auto& m : r.CPEMatches) {
      std::string_view c = m.Criteria;
      std::string_view f[6];
      size_t at = 0;
      for (int i = 0; i < 6; ++i) {
        size_t next = c.find(':', at);
        f[i] = c.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
        at = next == std::string_view::npos ? c.size() : next + 1;
      }
      auto it = by_name.find(std::string(f[4]));
      if (it == by_name.end()) continue;
      for (const auto* p : it->second) {
        if (strings::EqualFold(p->Vendor, f[3]) && p->Version == f[5]) ++hits;
      }
    }
  }
  return hits;
}

void MatchOn(Target& t) {
  data::Client db = t.open();
  ClearGraph(db);
  const Uuid tenant = NewTenant(db, "match-" + t.name);
  std::vector<NodeInput> in;
  std::vector<inventory::Product> products;
  for (int p = 0; p < kMatchProducts; ++p) {
    inventory::Product pr;
    pr.Name = fmt::format("product{}", p);
    pr.Vendor = fmt::format("vendor{}", p % 97);
    pr.Version = fmt::format("{}.{}", p % 10, p % 7);
    in.push_back({"software_product", {{"name", pr.Name}, {"vendor", pr.Vendor}, {"version", pr.Version}}, tenant});
    products.push_back(std::move(pr));
  }
  auto raw = t.raw();
  raw->CreateChunked(in, 500);
  if (t.name == "postgres") Must(db.config().driver->Exec(Context::Background(), "ANALYZE", {}), "analyze");
  const auto records = Records();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = Must(vulnmatch::Run(Context::Background(), records, vulnfeed::Writer{&db, nullptr, nullptr, tenant, Uuid()}),
                "match");
  const double ours = Seconds(t0);
  // The hand-written side reads the products too (sqlite3 / libpq), then looks
  // them up.
  products.clear();
  const auto t1 = std::chrono::steady_clock::now();
  for (const RawNode& n : raw->Latest("software_product", tenant, kMatchProducts + 1)) {
    inventory::Product pr;
    pr.Name = n.properties.value("name", "");
    pr.Vendor = n.properties.value("vendor", "");
    pr.Version = n.properties.value("version", "");
    products.push_back(std::move(pr));
  }
  const int64_t hand_hits = HandMatch(products, records);
  const double hand = Seconds(t1);
  raw.reset();
  if (r.MatchesFound != 0 || hand_hits != 0 || r.ProductsIndexed != kMatchProducts) {
    std::fprintf(stderr, "match: unexpected %lld / %lld matches, %lld products\n", static_cast<long long>(r.MatchesFound),
                 static_cast<long long>(hand_hits), static_cast<long long>(r.ProductsIndexed));
    std::exit(1);
  }
  std::printf("match    %-9s %d products x %d records: %8.3f s, hand-written %8.3f s: %6.0f%%\n", t.name.c_str(),
              kMatchProducts, kRecords, ours, hand, 100 * hand / ours);
  ClearGraph(db);
  (void)db.Close();
}

}  // namespace
}  // namespace nq::bench

int main() {
  using namespace nq::bench;
  const auto dir = std::filesystem::temp_directory_path() / ("nq_inventory_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string report = (dir / "bench.nessus").string();
  const size_t hosts = WriteReport(report);
  std::printf("report: %zu hosts, %.0f MiB\n", hosts, static_cast<double>(std::filesystem::file_size(report)) / (1 << 20));
  auto [pugi_mib, ignored] = InChild([&] {
    Mapped file(report);
    pugi::xml_document doc;
    auto res = doc.load_buffer(file.bytes.data(), file.bytes.size());
    return res ? 0.0 : 1.0;
  });
  std::vector<Target> targets{SqliteTarget(dir)};
  if (auto pg = PostgresTarget()) targets.push_back(std::move(*pg));
  for (auto& t : targets) {
    ImportOn(t, report, pugi_mib);
    MatchOn(t);
    t.cleanup();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
