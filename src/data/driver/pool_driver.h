// The Driver of a session pool: statements borrow a session for their run,
// a transaction holds one until it commits or rolls back.
#pragma once

#include "data/driver/session_pool.h"

namespace nq::data::driver {

class PoolDriver : public Driver {
 public:
  explicit PoolDriver(std::unique_ptr<SessionFactory> factory);

  Result<ExecResult> Exec(const Context& ctx, const std::string& query, const Args& args) override;
  Result<ResultSet> Query(const Context& ctx, const std::string& query, const Args& args) override;
  Error QueryEach(const Context& ctx, const std::string& query, const Args& args, const RowFunc& each) override;
  Dialect dialect() const override { return pool_->dialect(); }
  Result<std::shared_ptr<Tx>> BeginTx(const Context& ctx) override;
  Result<std::shared_ptr<Tx>> BeginTxWithOptions(const Context& ctx, const TxOptions& opts) override;
  Result<std::unique_ptr<HeldSession>> HoldSession(const Context& ctx) override;
  Error Close() override;
  bool WritersWaiting() const override { return pool_->WritersWaiting(); }
  Result<std::optional<LogCheckpoint>> CheckpointLog(const Context& ctx, int64_t bound) override {
    return pool_->factory().CheckpointLog(ctx, bound);
  }
  std::optional<int64_t> LogBytes() const override { return pool_->factory().LogBytes(); }

 private:
  std::shared_ptr<SessionPool> pool_;
};

}  // namespace nq::data::driver
