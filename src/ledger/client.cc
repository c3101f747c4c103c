#include "ledger/client.h"

#include "core/mutex.h"
#include "ledger/merkle.h"
#include "core/dirs.h"
#include "ledger/store.h"
#include "ledger/trusted_state.h"
#include "ledger.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <map>

namespace nq::ledger {
namespace {

constexpr int kMaxMessageBytes = 64 << 20;

Error FromStatus(const grpc::Status& s) {
  ErrorKind kind = ErrorKind::kInternal;
  switch (s.error_code()) {
    case grpc::StatusCode::NOT_FOUND: kind = ErrorKind::kNotFound; break;
    case grpc::StatusCode::ALREADY_EXISTS: kind = ErrorKind::kConflict; break;
    case grpc::StatusCode::INVALID_ARGUMENT: kind = ErrorKind::kInvalidInput; break;
    case grpc::StatusCode::UNAUTHENTICATED: kind = ErrorKind::kUnauthenticated; break;
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::CANCELLED: kind = ErrorKind::kUnavailable; break;
    default: break;
  }
  std::string msg = s.error_message();
  if (msg.empty()) msg = "ledger call failed with status " + std::to_string(static_cast<int>(s.error_code()));
  return NewError(kind, msg);
}

bool ServerIDValid(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Error Failed(const std::string& db, uint64_t tx, const std::string& why) {
  return Errorf("verification failed: tx {} of database {}: {}", tx, db, why);
}

// Checks a proven entry against the trusted state; the new state when it holds.
Result<Trusted> Check(const wire::ProvenEntry& p, const std::string& db, const Trusted& trusted) {
  const uint64_t tx = p.tx(), size = p.tree_size();
  Hash prev, root;
  if (!HashFromBytes(p.prev_hash(), prev) || !HashFromBytes(p.root(), root)) {
    return Failed(db, tx, "malformed hash in the server's answer");
  }
  if (tx == 0 || tx > size) return Failed(db, tx, "transaction lies outside the proven tree");
  if (size < trusted.tx) {
    return Failed(db, tx,
                  fmt::format("the ledger holds {} transactions, fewer than the {} already verified", size, trusted.tx));
  }
  std::vector<Hash> inclusion, consistency;
  for (const std::string& h : p.inclusion()) {
    if (!HashFromBytes(h, inclusion.emplace_back())) return Failed(db, tx, "malformed inclusion proof");
  }
  for (const std::string& h : p.consistency()) {
    if (!HashFromBytes(h, consistency.emplace_back())) return Failed(db, tx, "malformed consistency proof");
  }
  const Hash leaf = LeafHash(EntryHash(tx, p.key(), p.value(), prev));
  if (std::string why = VerifyInclusion(tx - 1, size, leaf, inclusion, root); !why.empty()) {
    return Failed(db, tx, why);
  }
  if (trusted.tx > 0) {
    if (std::string why = VerifyConsistency(trusted.tx, size, trusted.root, root, consistency); !why.empty()) {
      return Failed(db, tx, why);
    }
  }
  return Trusted{size, root};
}

}  // namespace

struct Client::Impl {
  ClientOptions opts;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<wire::Ledger::Stub> stub;
  std::string session;  // fixed once open
  std::string server_id;
  std::atomic<bool> closed{false};
  Mutex mu;
  std::string database GUARDED_BY(mu);
  std::map<std::string, std::unique_ptr<TrustedFile>> trusted GUARDED_BY(mu);  // opened on first use

  void Prepare(grpc::ClientContext& cc, const Context& ctx) const {
    auto d = ctx.Deadline();
    auto now = Context::Clock::now();
    auto left = d ? std::chrono::duration_cast<std::chrono::milliseconds>(*d - now) : opts.call_timeout;
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    cc.set_deadline(std::chrono::system_clock::now() + left);
  }

  // One call with the context's deadline (or the call time-out).
  template <class Req, class Rep>
  Error Call(const Context& ctx, grpc::Status (wire::Ledger::Stub::*method)(grpc::ClientContext*, const Req&, Rep*),
             const Req& req, Rep& rep) const {
    grpc::ClientContext cc;
    Prepare(cc, ctx);
    grpc::Status s = (stub.get()->*method)(&cc, req, &rep);
    return s.ok() ? Error() : FromStatus(s);
  }

  Error OnDatabase(const Context& ctx,
                   grpc::Status (wire::Ledger::Stub::*method)(grpc::ClientContext*, const wire::DatabaseRequest&,
                                                              wire::Empty*),
                   const std::string& name) const {
    wire::DatabaseRequest req;
    req.set_session(session);
    req.set_name(name);
    wire::Empty rep;
    return Call(ctx, method, req, rep);
  }

  std::string CurrentDatabase() EXCLUDES(mu) {
    MutexLock lk(mu);
    return database;
  }

  Result<TrustedFile*> FileOf(const std::string& db) REQUIRES(mu) {
    if (auto it = trusted.find(db); it != trusted.end()) return it->second.get();
    auto f = TrustedFile::Open(TrustedStatePath(opts.state_dir, server_id, db));
    if (!f.ok()) return f.error();
    TrustedFile* raw = f->get();
    trusted[db] = std::move(*f);
    return raw;
  }

  Result<Trusted> TrustedOf(const std::string& db) EXCLUDES(mu) {
    MutexLock lk(mu);
    auto f = FileOf(db);
    if (!f.ok()) return f.error();
    return (*f)->current();
  }

  // Keeps the larger of what is trusted now and `next`.
  Error Advance(const std::string& db, const Trusted& next) EXCLUDES(mu) {
    MutexLock lk(mu);
    auto f = FileOf(db);
    if (!f.ok()) return f.error();
    if (next.tx <= (*f)->current().tx) return Error();
    return (*f)->Save(next);
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
  (void)Close(ctx);
  cancel();
}

const std::string& Client::server_id() const { return impl_->server_id; }

Result<std::unique_ptr<Client>> Client::Open(const Context& ctx, const ClientOptions& opts, const std::string& user,
                                             const std::string& password, const std::string& database) {
  if (Error e = MakeDirs(opts.state_dir.empty() ? "." : opts.state_dir, 0700)) {
    return Wrap(e, "ledger client state dir: ");
  }
  auto impl = std::make_unique<Impl>();
  impl->opts = opts;
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  impl->channel = grpc::CreateCustomChannel(opts.address + ":" + std::to_string(opts.port),
                                            grpc::InsecureChannelCredentials(), args);
  impl->stub = wire::Ledger::NewStub(impl->channel);
  const std::string db = database.empty() ? kDefaultDatabase : database;
  wire::OpenSessionRequest req;
  req.set_user(user);
  req.set_password(password);
  req.set_database(db);
  wire::OpenSessionReply rep;
  if (Error e = impl->Call(ctx, &wire::Ledger::Stub::OpenSession, req, rep)) return e;
  if (!ServerIDValid(rep.server_id())) return Errorf("ledger server sent a malformed server id");
  impl->session = rep.session();
  impl->server_id = rep.server_id();
  {
    MutexLock lk(impl->mu);
    impl->database = db;
  }
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Error Client::CreateDatabase(const Context& ctx, const std::string& name) {
  return impl_->OnDatabase(ctx, &wire::Ledger::Stub::CreateDatabase, name);
}

Error Client::UseDatabase(const Context& ctx, const std::string& name) {
  if (Error e = impl_->OnDatabase(ctx, &wire::Ledger::Stub::UseDatabase, name)) return e;
  MutexLock lk(impl_->mu);
  impl_->database = name;
  return Error();
}

Result<TxHeader> Client::VerifiedSet(const Context& ctx, std::string_view key, std::string_view value) {
  const std::string db = impl_->CurrentDatabase();
  auto trusted = impl_->TrustedOf(db);
  if (!trusted.ok()) return trusted.error();
  wire::SetRequest req;
  req.set_session(impl_->session);
  req.set_key(std::string(key));
  req.set_value(std::string(value));
  req.set_since(trusted->tx);
  wire::ProvenEntry rep;
  if (Error e = impl_->Call(ctx, &wire::Ledger::Stub::VerifiedSet, req, rep)) return e;
  if (rep.database() != db) return Failed(db, rep.tx(), "the server answered for database " + rep.database());
  if (rep.key() != key || rep.value() != value) return Failed(db, rep.tx(), "the server stored another entry");
  if (rep.tx() != rep.tree_size()) return Failed(db, rep.tx(), "the new entry is not the last of the proven tree");
  auto next = Check(rep, db, *trusted);
  if (!next.ok()) return next.error();
  if (Error e = impl_->Advance(db, *next)) return e;
  return TxHeader{static_cast<int64_t>(rep.tx())};
}

Result<VerifiedEntry> Client::VerifiedGet(const Context& ctx, int64_t tx) {
  if (tx <= 0) return Errorf(ErrorKind::kInvalidInput, "invalid txID {}", tx);
  const std::string db = impl_->CurrentDatabase();
  auto trusted = impl_->TrustedOf(db);
  if (!trusted.ok()) return trusted.error();
  wire::GetRequest req;
  req.set_session(impl_->session);
  req.set_tx(static_cast<uint64_t>(tx));
  req.set_since(trusted->tx);
  wire::ProvenEntry rep;
  if (Error e = impl_->Call(ctx, &wire::Ledger::Stub::VerifiedGet, req, rep)) return e;
  if (rep.database() != db) return Failed(db, rep.tx(), "the server answered for database " + rep.database());
  if (rep.tx() != static_cast<uint64_t>(tx)) return Failed(db, static_cast<uint64_t>(tx), "the server sent another transaction");
  auto next = Check(rep, db, *trusted);
  if (!next.ok()) return next.error();
  if (Error e = impl_->Advance(db, *next)) return e;
  return VerifiedEntry{tx, rep.key(), rep.value()};
}

Result<std::vector<federation::ScanEntry>> Client::Scan(const Context& ctx, std::string_view prefix) {
  std::vector<federation::ScanEntry> out;
  wire::ScanRequest req;
  req.set_session(impl_->session);
  req.set_prefix(std::string(prefix));
  for (;;) {
    wire::ScanReply rep;
    if (Error e = impl_->Call(ctx, &wire::Ledger::Stub::Scan, req, rep)) return e;
    for (auto& e : *rep.mutable_entries()) {
      // Strictly ascending keys, so following the pages always ends.
      if (!out.empty() && e.key() <= out.back().key) return Errorf("ledger scan answered keys out of order");
      out.push_back({std::move(*e.mutable_key()), std::move(*e.mutable_value()), static_cast<int64_t>(e.tx())});
    }
    if (!rep.more() || rep.entries_size() == 0) break;
    req.set_after(out.back().key);
    req.set_has_after(true);
  }
  return out;
}

Result<LedgerState> Client::CurrentState(const Context& ctx) {
  wire::SessionRequest req;
  req.set_session(impl_->session);
  wire::State rep;
  if (Error e = impl_->Call(ctx, &wire::Ledger::Stub::CurrentState, req, rep)) return e;
  Hash root;
  if (!HashFromBytes(rep.root(), root)) return Errorf("ledger server sent a malformed root");
  return LedgerState{rep.database(), static_cast<int64_t>(rep.tx()), HashHex(root)};
}

Error Client::Close(const Context& ctx) {
  if (impl_->closed.exchange(true)) return Error();
  wire::SessionRequest req;
  req.set_session(impl_->session);
  wire::Empty rep;
  return impl_->Call(ctx, &wire::Ledger::Stub::CloseSession, req, rep);
}

}  // namespace nq::ledger
