// Deliveries of paid checkout sessions on PostgreSQL, one after another: the
// webhook's own work (VerifyWebhook over the raw body, the session decoded,
// CreditPurchase: the booked-already look-up, the balance, the ledger row and
// the audit row in one transaction) beside the same HMAC-SHA256 by OpenSSL and
// the same credit by hand over libpq (balance update and ledger row in a
// transaction). Once over a ledger of 1,000 rows, once over 1,000,000; one
// line per case with deliveries per second.
#include "bounty/billing.h"
#include "bounty/stripeutil/stripeutil.h"
#include "core/http_client.h"
#include "data/gen/tenant.h"
#include "support/bench_db.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDeliveries = 2000;
constexpr const char* kSecret = "whsec_bench";

std::string Hex(const unsigned char* p, unsigned n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string Mac(const std::string& msg) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  HMAC(EVP_sha256(), kSecret, 11, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &n);
  return Hex(mac, n);
}

struct Delivery {
  std::string session, body, header;
  int64_t t;
};

std::vector<Delivery> Deliveries(const std::string& tag, const std::string& tenant) {
  std::vector<Delivery> out;
  const int64_t t = static_cast<int64_t>(std::time(nullptr));
  for (int i = 0; i < kDeliveries; ++i) {
    Delivery d;
    d.session = "cs_" + tag + "_" + std::to_string(i);
    d.body = R"({"id":"evt_)" + tag + std::to_string(i) +
             R"(","object":"event","type":"checkout.session.completed","api_version":"2019-02-19","data":{"object":{"id":")" +
             d.session + R"(","object":"checkout.session","payment_status":"paid","metadata":{"tenant_id":")" + tenant +
             R"(","nqx_amount":"100000","nqx_package_id":"pkg_starter"}}}})";
    d.t = t;
    d.header = "t=" + std::to_string(t) + ",v1=" + Mac(std::to_string(t) + "." + d.body);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

int main() {
  using namespace nq;
  using namespace nq::benchsql;
  try {
    BenchDatabase b = OpenBenchDatabase(true, "webhook_credit");
    auto& db = b.db;
    const Uuid tenant = Must(db.Tenant().Create().SetName("buyer").Save(Ctx()), "tenant")->ID;
    const std::string tid = tenant.String();
    net::HttpClient http;
    const stripeutil::Client stripe(http, stripeutil::Keys{"sk_bench", kSecret, "pk_bench"}, "http://127.0.0.1:9");
    PgRaw pg(b.dsn);
    auto fill = [&](int from, int to) {
      pg.Exec("INSERT INTO nqx_transactions (id, created_at, amount, direction, reason, ref_id, nqx_transaction_tenant) "
              "SELECT md5('fill' || g)::uuid, now() - g * interval '1 second', 100, 'credit', "
              "CASE WHEN g % 3 = 0 THEN 'bounty_escrow' ELSE 'purchase' END, 'cs_fill_' || g, '" + tid +
              "' FROM generate_series(" + std::to_string(from) + ", " + std::to_string(to) + ") g");
      pg.Exec("ANALYZE");
    };
    auto ours = [&](const std::vector<Delivery>& ds) {
      auto t0 = Clock::now();
      for (const auto& d : ds) {
        auto ev = Must(stripe.VerifyWebhook(d.body, d.header, d.t), "verify");
        auto obj = nlohmann::json::parse(ev.object);
        const std::string& md_tenant = obj["metadata"]["tenant_id"].get_ref<const std::string&>();
        const int64_t amount = std::stoll(obj["metadata"]["nqx_amount"].get<std::string>());
        if (obj["payment_status"] != "paid") throw std::runtime_error("unpaid");
        if (!Must(billing::CreditPurchase(Ctx(), db, Must(Uuid::Parse(md_tenant), "uuid"), amount,
                                          obj["id"].get<std::string>()),
                  "credit")) {
          throw std::runtime_error("credited before");
        }
      }
      return kDeliveries / std::chrono::duration<double>(Clock::now() - t0).count();
    };
    auto raw = [&](const std::vector<Delivery>& ds) {
      auto begin = pg.Prepare("BEGIN");
      auto up = pg.Prepare("UPDATE tenants SET nqx_balance = nqx_balance + $2::bigint WHERE id = $1::uuid");
      auto ins = pg.Prepare(
          "INSERT INTO nqx_transactions (id, created_at, amount, direction, reason, ref_id, nqx_transaction_tenant) "
          "VALUES (gen_random_uuid(), now(), $2::bigint, 'credit', 'purchase', $3, $1::uuid)");
      auto commit = pg.Prepare("COMMIT");
      auto t0 = Clock::now();
      for (const auto& d : ds) {
        const size_t v1 = d.header.find("v1=");
        const std::string want = d.header.substr(v1 + 3);
        const std::string got = Mac(std::to_string(d.t) + "." + d.body);
        if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), got.size()) != 0) {
          throw std::runtime_error("mac");
        }
        begin->Step();
        begin->Reset();
        up->Text(1, tid).Text(2, "100000").Step();
        up->Reset();
        ins->Text(1, tid).Text(2, "100000").Text(3, d.session).Step();
        ins->Reset();
        commit->Step();
        commit->Reset();
      }
      return kDeliveries / std::chrono::duration<double>(Clock::now() - t0).count();
    };
    fill(1, 1000);
    const double ours_small = ours(Deliveries("s", tid));
    const double raw_small = raw(Deliveries("rs", tid));
    fill(1001, 1000000);
    const double ours_large = ours(Deliveries("l", tid));
    const double raw_large = raw(Deliveries("rl", tid));
    std::printf("ledger 1,000:     webhook credit %.0f/s, OpenSSL HMAC + libpq credit %.0f/s, ratio %.2f\n", ours_small,
                raw_small, ours_small / raw_small);
    std::printf("ledger 1,000,000: webhook credit %.0f/s, OpenSSL HMAC + libpq credit %.0f/s, ratio %.2f\n", ours_large,
                raw_large, ours_large / raw_large);
    std::printf("webhook credit at 1,000,000 rows / at 1,000 rows: %.2f\n", ours_large / ours_small);
    // The booked-already look-up at 1,000,000 rows.
    auto plan = pg.Prepare("EXPLAIN SELECT 1 FROM nqx_transactions WHERE ref_id = $1 LIMIT 1");
    plan->Text(1, "cs_none");
    while (plan->Step()) std::printf("  %s\n", plan->Col(0).c_str());
    DropBenchDatabases("webhook_credit");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "webhook_credit_bench: %s\n", e.what());
    DropBenchDatabases("webhook_credit");
    return 1;
  }
}
