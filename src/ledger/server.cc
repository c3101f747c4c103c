/*
 * Puts a Store behind a gRPC service with sessions and runs it together with a HealthPort.
 * Initialize opens the data and builds the service, Serve binds the ports and blocks, and Stop,
 * called from another thread, makes Serve return. Most handlers turn the session token into its
 * current database, call that database and copy the result into the reply. Two separate locks are
 * in use: one for the session table and one for starting and stopping.
 */
#include "ledger/server.h"

#include "core/mutex.h"
#include "core/strings.h"
#include "core/uuid.h"
#include "core/dirs.h"
#include "ledger/health_port.h"
#include "ledger/store.h"
#include "ledger.grpc.pb.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace nq::ledger {
namespace {

constexpr const char* kDefaultDatabase = "defaultdb";
constexpr int kMaxMessageBytes = 64 << 20;
// The two limits handed to Database::Scan for one reply: 1000 rows and 4 MiB, far under the 64 MiB
// message limit.
constexpr size_t kScanPageRows = 1000;
constexpr size_t kScanPageBytes = 4 << 20;

// Kinds without a case of their own go out as INTERNAL; the message reaches the client in every
// case.
grpc::Status ToStatus(const Error& e) {
  grpc::StatusCode code = grpc::StatusCode::INTERNAL;
  switch (e.Kind()) {
    case ErrorKind::kNotFound: code = grpc::StatusCode::NOT_FOUND; break;
    case ErrorKind::kConflict: code = grpc::StatusCode::ALREADY_EXISTS; break;
    case ErrorKind::kInvalidInput: code = grpc::StatusCode::INVALID_ARGUMENT; break;
    case ErrorKind::kUnauthenticated: code = grpc::StatusCode::UNAUTHENTICATED; break;
    case ErrorKind::kUnavailable: code = grpc::StatusCode::UNAVAILABLE; break;
    default: break;
  }
  return grpc::Status(code, e.Message());
}

void FillProven(const ProvenEntry& p, wire::ProvenEntry& out) {
  out.set_database(p.database);
  out.set_tx(p.tx);
  out.set_key(p.key);
  out.set_value(p.value);
  out.set_prev_hash(std::string(HashBytes(p.prev)));
  out.set_tree_size(p.tree_size);
  out.set_root(std::string(HashBytes(p.root)));
  // The order must be kept, as the verifier consumes the hashes from the leaves up.
  for (const Hash& h : p.inclusion) out.add_inclusion(std::string(HashBytes(h)));
  for (const Hash& h : p.consistency) out.add_consistency(std::string(HashBytes(h)));
}

// Hashing gives every name and password the same 32-byte length, so the comparison at login needs
// no length check.
Hash Digest(std::string_view s) { return Sha256(s); }

// gRPC may run handlers on several threads at once, so sessions_ is touched only under mu_. The
// service holds the store by reference, and the store must outlive it.
class Service final : public wire::Ledger::Service {
 public:
  Service(Store& store, std::string server_id, std::string user, std::string password)
      : store_(store), server_id_(std::move(server_id)), user_(Digest(user)), password_(Digest(password)),
        has_password_(!password.empty()) {}

  grpc::Status OpenSession(grpc::ServerContext*, const wire::OpenSessionRequest* req,
                           wire::OpenSessionReply* out) override {
    // Both digests are compared in full, so the time taken says nothing of
    // which part was wrong.
    bool user_ok = CRYPTO_memcmp(Digest(req->user()).data(), user_.data(), user_.size()) == 0;
    bool pass_ok = CRYPTO_memcmp(Digest(req->password()).data(), password_.data(), password_.size()) == 0;
    // has_password_ is needed because an empty configured password would otherwise match an empty
    // one in the request.
    if (!has_password_ || !user_ok || !pass_ok) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid user name or password");
    }
    std::string db = req->database().empty() ? kDefaultDatabase : req->database();
    // Looked up before a token is made, so a session never starts on a database the store can't
    // return.
    auto d = store_.Get(db);
    if (!d.ok()) return ToStatus(d.error());
    // 32 random bytes become a token of 64 hex digits.
    unsigned char raw[32];
    SecureRandom(raw, sizeof raw);
    std::string token = strings::Hex(raw, sizeof raw);
    {
      MutexLock lk(mu_);
      sessions_[token] = db;
    }
    out->set_session(token);
    out->set_server_id(server_id_);
    return grpc::Status::OK;
  }

  grpc::Status CloseSession(grpc::ServerContext*, const wire::SessionRequest* req, wire::Empty*) override {
    MutexLock lk(mu_);
    if (sessions_.erase(req->session()) == 0) return NoSession();
    return grpc::Status::OK;
  }

  grpc::Status CreateDatabase(grpc::ServerContext*, const wire::DatabaseRequest* req, wire::Empty*) override {
    std::string db;
    // db is fetched only to check the session; creating a database does not switch the session to
    // it.
    if (!SessionDatabase(req->session(), db)) return NoSession();
    if (Error e = store_.Create(req->name())) return ToStatus(e);
    return grpc::Status::OK;
  }

  grpc::Status UseDatabase(grpc::ServerContext*, const wire::DatabaseRequest* req, wire::Empty*) override {
    std::string db;
    if (!SessionDatabase(req->session(), db)) return NoSession();
    auto d = store_.Get(req->name());
    if (!d.ok()) return ToStatus(d.error());
    MutexLock lk(mu_);
    // The lock was released during the store lookup and the session may have been closed since.
    // Searching again, rather than assigning by key, keeps a closed session from coming back.
    auto it = sessions_.find(req->session());
    if (it == sessions_.end()) return NoSession();
    it->second = req->name();
    return grpc::Status::OK;
  }

  grpc::Status VerifiedSet(grpc::ServerContext*, const wire::SetRequest* req, wire::ProvenEntry* out) override {
    std::shared_ptr<Database> d;
    if (auto s = Current(req->session(), d); !s.ok()) return s;
    auto p = d->Set(req->key(), req->value(), req->since());
    if (!p.ok()) return ToStatus(p.error());
    FillProven(*p, *out);
    return grpc::Status::OK;
  }

  grpc::Status VerifiedGet(grpc::ServerContext*, const wire::GetRequest* req, wire::ProvenEntry* out) override {
    std::shared_ptr<Database> d;
    if (auto s = Current(req->session(), d); !s.ok()) return s;
    auto p = d->Get(req->tx(), req->since());
    if (!p.ok()) return ToStatus(p.error());
    FillProven(*p, *out);
    return grpc::Status::OK;
  }

  grpc::Status Scan(grpc::ServerContext*, const wire::ScanRequest* req, wire::ScanReply* out) override {
    std::shared_ptr<Database> d;
    if (auto s = Current(req->session(), d); !s.ok()) return s;
    bool more = false;
    // A null pointer means no starting key was given, which differs from an empty key. `more` is
    // sent on so the client knows whether to ask for another page.
    auto rows = d->Scan(req->prefix(), req->has_after() ? &req->after() : nullptr, kScanPageRows, kScanPageBytes, more);
    if (!rows.ok()) return ToStatus(rows.error());
    for (ScanRow& r : *rows) {
      wire::ScanEntry* e = out->add_entries();
      e->set_key(std::move(r.key));
      e->set_value(std::move(r.value));
      e->set_tx(r.tx);
    }
    out->set_more(more);
    return grpc::Status::OK;
  }

  grpc::Status CurrentState(grpc::ServerContext*, const wire::SessionRequest* req, wire::State* out) override {
    std::shared_ptr<Database> d;
    if (auto s = Current(req->session(), d); !s.ok()) return s;
    auto st = d->State();
    if (!st.ok()) return ToStatus(st.error());
    out->set_database(d->name());
    // Leaf i holds transaction i + 1, so the tree size is also the latest transaction number: 3
    // leaves end at transaction 3.
    out->set_tx(st->size);
    out->set_root(std::string(HashBytes(st->root)));
    return grpc::Status::OK;
  }

 private:
  static grpc::Status NoSession() { return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid session"); }

  bool SessionDatabase(const std::string& token, std::string& db) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return false;
    db = it->second;
    return true;
  }

  // Resolves the token anew on each call, so a UseDatabase takes effect from the next request. The
  // shared pointer keeps the database alive while the handler works without the session lock.
  grpc::Status Current(const std::string& token, std::shared_ptr<Database>& out) {
    std::string db;
    if (!SessionDatabase(token, db)) return NoSession();
    auto d = store_.Get(db);
    if (!d.ok()) return ToStatus(d.error());
    out = *d;
    return grpc::Status::OK;
  }

  Store& store_;
  const std::string server_id_;
  const Hash user_, password_;
  const bool has_password_;
  Mutex mu_;
  std::map<std::string, std::string> sessions_ GUARDED_BY(mu_);  // token -> current database
};

}  // namespace

Result<std::string> LoadOrCreateServerID(const std::string& data_dir) {
  const std::string path = data_dir + "/server-id";
  std::ifstream in(path);
  if (in) {
    std::string id;
    std::getline(in, id);
    bool hex = id.size() == 32;
    for (char c : id) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    // A damaged file is an error and not a reason to make a new id, which would silently change
    // the server's identity.
    if (!hex) return Errorf("ledger server id file {} is malformed", path);
    return id;
  }
  unsigned char raw[16];
  SecureRandom(raw, sizeof raw);
  std::string id = strings::Hex(raw, sizeof raw);
  // O_EXCL makes this fail if the file exists after all, for example when it could not be opened
  // for reading above; an existing id is never overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("create {}: {}", path, std::strerror(errno));
  std::string line = id + "\n";
  // A short write counts as a failure, and fsync comes before the id is handed out, so a returned
  // id has been flushed to the file.
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) return Errorf("write {}: {}", path, std::strerror(errno));
  return id;
}

// Members are destroyed in reverse order, so the gRPC server goes before the service it calls, and
// the service before the store it refers to.
struct Server::Impl {
  ServerOptions opts;
  std::unique_ptr<Store> store;
  std::unique_ptr<Service> service;
  HealthPort health;
  Mutex mu;
  std::unique_ptr<grpc::Server> server GUARDED_BY(mu);
  bool stopped GUARDED_BY(mu) = false;
};

Server::Server(ServerOptions opts) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(opts); }

Server::~Server() { (void)Stop(); }

Error Server::Initialize() {
  const ServerOptions& o = impl_->opts;
  if (Error e = MakeDirs(o.data_dir, 0700)) return e;
  auto id = LoadOrCreateServerID(o.data_dir);
  if (!id.ok()) return id.error();
  impl_->store = std::make_unique<Store>(o.data_dir);
  if (auto d = impl_->store->Get(kDefaultDatabase); !d.ok()) {
    // Only a missing default database is created; another error is returned as it stands.
    if (d.error().Kind() != ErrorKind::kNotFound) return d.error();
    if (Error e = impl_->store->Create(kDefaultDatabase)) return e;
  }
  // Built last, because Serve takes a non-null service as the sign that initialisation succeeded.
  impl_->service = std::make_unique<Service>(*impl_->store, *id, o.user, o.password);
  return Error();
}

Error Server::Serve() {
  const ServerOptions& o = impl_->opts;
  if (!impl_->service) return Errorf("ledger server: not initialised");
  grpc::Server* srv = nullptr;
  {
    // Held through the whole start-up, so a concurrent Stop either runs first and is seen in
    // `stopped`, or runs afterwards and finds the server to shut down.
    MutexLock lk(impl_->mu);
    if (impl_->stopped) return Errorf("ledger server: stopped");
    grpc::ServerBuilder b;
    int bound = 0;
    b.AddListeningPort(o.address + ":" + std::to_string(o.grpc_port), grpc::InsecureServerCredentials(), &bound);
    b.RegisterService(impl_->service.get());
    b.SetMaxReceiveMessageSize(kMaxMessageBytes);
    b.SetMaxSendMessageSize(kMaxMessageBytes);
    impl_->server = b.BuildAndStart();
    // gRPC reports the port it bound through `bound`, which stays 0 if the address could not be
    // taken.
    if (!impl_->server || bound == 0) {
      impl_->server.reset();
      return Errorf("ledger server: listen {}:{}: cannot bind", o.address, o.grpc_port);
    }
    if (o.web_port > 0) {
      if (Error e = impl_->health.Start(o.address, o.web_port)) {
        // Without its health port the server does not run at all: the gRPC side that is already up
        // is taken down again.
        impl_->server->Shutdown();
        impl_->server.reset();
        return e;
      }
    }
    srv = impl_->server.get();
  }
  // Waits without the lock, which Stop needs for calling Shutdown. The raw pointer stays valid
  // because a started server is not reset before the Impl is destroyed.
  srv->Wait();
  return Error();
}

Error Server::Stop() {
  {
    MutexLock lk(impl_->mu);
    impl_->stopped = true;
    // Calls in progress get two seconds to finish before gRPC cancels them.
    if (impl_->server) impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }
  // Runs after `stopped` is set, so no later Serve can start the health port again.
  impl_->health.Stop();
  return Error();
}

}  // namespace nq::ledger
