// The client of the ledger server: a session opened with a login in one
// database, whose verified writes and reads check the server's Merkle proofs
// against the trusted state kept in the state directory, and advance it.
// Calls on one Client may come from several threads; the session's current
// database is the server's, so callers that switch databases serialise
// switch and use themselves.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/federation.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nq::ledger {

inline constexpr int kDefaultPort = 3322;
inline constexpr const char* kDefaultDatabase = "defaultdb";

// How a client reaches its server. Plain (unencrypted) transport.
struct ClientOptions {
  std::string address = "127.0.0.1";
  int port = kDefaultPort;
  std::string state_dir = ".";  // where the trusted-state files live
  std::chrono::milliseconds call_timeout{10000};  // for calls whose context has no deadline
};

// The header of a committed transaction.
struct TxHeader {
  int64_t id = 0;
};

struct VerifiedEntry {
  int64_t tx = 0;
  std::string key, value;
};

struct LedgerState {
  std::string database;
  int64_t tx = 0;
  std::string root_hex;
};

class Client {
 public:
  static Result<std::unique_ptr<Client>> Open(const Context& ctx, const ClientOptions& opts, const std::string& user,
                                              const std::string& password, const std::string& database);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // "... already exists" when it does.
  Error CreateDatabase(const Context& ctx, const std::string& name);
  Error UseDatabase(const Context& ctx, const std::string& name);
  Result<TxHeader> VerifiedSet(const Context& ctx, std::string_view key, std::string_view value);
  Result<VerifiedEntry> VerifiedGet(const Context& ctx, int64_t tx);
  // Every entry whose key starts with `prefix`, in key order (all pages).
  Result<std::vector<federation::ScanEntry>> Scan(const Context& ctx, std::string_view prefix);
  Result<LedgerState> CurrentState(const Context& ctx);
  Error Close(const Context& ctx);

  const std::string& server_id() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nq::ledger
