// A database per test on each backend with the audit hook installed on its
// client, a ledger that records what it is given, and the structured
// warnings of the audit writers captured.
#pragma once

#include "audit/writer.h"
#include "core/federation.h"
#include "core/logger.h"
#include "core/services.h"
#include "data/data_fixture.h"
#include "data/gen/audit_log.h"
#include "data/gen/cluster.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nq::audit::testing {

// Answers `tx` for every write, or fails every write.
class FakeLedger final : public federation::AuditLedger {
 public:
  explicit FakeLedger(int64_t tx, bool fail = false) : tx_(tx), fail_(fail) {}
  bool Noop() const override { return false; }
  Result<int64_t> Write(const Context&, std::string_view key, std::string_view value) const override {
    std::lock_guard lk(mu_);
    writes_.emplace_back(std::string(key), std::string(value));
    if (fail_) return NewError("ledger unreachable");
    return tx_;
  }
  Error VerifyProof(const Context&, int64_t) const override { return Error(); }
  std::vector<std::pair<std::string, std::string>> Writes() const {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  int64_t tx_;
  bool fail_;
  mutable std::mutex mu_;
  mutable std::vector<std::pair<std::string, std::string>> writes_;
};

class AuditTest : public data::testing::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    logger::Options o;
    o.out = [this](std::string_view line) {
      std::lock_guard lk(log_mu_);
      lines_.emplace_back(line);
    };
    ASSERT_TRUE(logger::Init(o).ok());
    log_ = logger::L();
    services_.log = &log_;
    services_.audit_ledger = &ledger_;
    // The same database without the hook, for the rows a test starts from.
    plain_ = data::Client::New({data::WithDriver(client_.config().driver)});
    writer_.emplace(services_);
    Install(client_, *writer_);
    writer_->Start();
  }
  void TearDown() override {
    if (writer_) writer_->Stop();
    DataTest::TearDown();
    (void)logger::Init(logger::Options{false, "", [](std::string_view) {}});
  }

  // Writes what is queued; later entries are written by the changing thread.
  void Drain() { writer_->Stop(); }

  std::vector<std::shared_ptr<data::AuditLog>> Rows() {
    return Must(plain_.AuditLog().Query().Order(data::auditlog::CreatedAt.Asc()).All(ctx_));
  }
  std::vector<nlohmann::json> Warnings() {
    std::lock_guard lk(log_mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j.value("level", "") == "warn") out.push_back(j);
    }
    return out;
  }
  std::shared_ptr<data::Cluster> NewCluster(const data::Client& db, const std::string& name) {
    return Must(db.Cluster().Create().SetRisk("high").SetName(name).SetResourceLevel("state")
                    .SetCategorization("apt").SetDestructive(false).SetAliases(data::Json::array())
                    .SetMotivations(data::Json::array()).SetDescription("d").Save(ctx_));
  }

  FakeLedger ledger_{7};
  Services services_;
  std::optional<Writer> writer_;
  data::Client plain_;

 private:
  logger::Logger log_;
  std::mutex log_mu_;
  std::vector<std::string> lines_;
};

}  // namespace nq::audit::testing
