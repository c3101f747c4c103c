#include "bus/router.h"

#include "core/json.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace nq::bus {

namespace {
constexpr std::string_view kMsgPrefix = "nq_bus_msg_";
constexpr std::string_view kOffPrefix = "nq_bus_off_";
constexpr size_t kMaxIdent = 63;  // PostgreSQL cuts longer identifiers short

std::string Q(const std::string& id) { return PgConn::QuoteIdent(id); }

std::string MetadataJson(const std::map<std::string, std::string>& m) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return DumpJson(j);
}

std::map<std::string, std::string> ParseMetadata(const std::optional<std::string>& text) {
  std::map<std::string, std::string> out;
  if (!text) return out;
  nlohmann::json j = ParseJsonLimited(*text, false);
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    out[it.key()] = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
  }
  return out;
}

Error Rollback(PgConn& c) { return c.Exec("ROLLBACK").error(); }

bool Digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}
}  // namespace

Result<TableNames> TablesOf(std::string_view topic) {
  if (topic.empty()) return NewError("bus: topic must not be empty");
  if (topic.find('\0') != std::string_view::npos) return NewError("bus: topic holds a NUL byte");
  if (kMsgPrefix.size() + topic.size() > kMaxIdent) {
    return Errorf("bus: topic {} is longer than {} bytes", Quote(topic), kMaxIdent - kMsgPrefix.size());
  }
  return TableNames{std::string(kMsgPrefix) + std::string(topic), std::string(kOffPrefix) + std::string(topic)};
}

Error EnsureTables(PgConn& c, const TableNames& t) {
  auto run = [&](const std::string& sql) { return c.Exec(sql).error(); };
  if (Error e = run("BEGIN")) return e;
  // One creator at a time: CREATE TABLE IF NOT EXISTS run at once by two
  // sessions can fail in one of them.
  Error e = c.Exec("SELECT pg_advisory_xact_lock(hashtext($1))", {t.messages}).error();
  if (!e) {
    e = run("CREATE TABLE IF NOT EXISTS " + Q(t.messages) +
            " (\"offset\" BIGSERIAL, \"uuid\" VARCHAR(36) NOT NULL, "
            "\"created_at\" TIMESTAMPTZ NOT NULL DEFAULT now(), \"payload\" JSON DEFAULT NULL, "
            "\"metadata\" JSON DEFAULT NULL, \"transaction_id\" XID8 NOT NULL DEFAULT pg_current_xact_id(), "
            "PRIMARY KEY (\"transaction_id\", \"offset\"))");
  }
  if (!e) {
    e = run("CREATE TABLE IF NOT EXISTS " + Q(t.offsets) +
            " (consumer_group VARCHAR(255) NOT NULL, offset_acked BIGINT, "
            "last_processed_transaction_id XID8 NOT NULL, PRIMARY KEY (consumer_group))");
  }
  if (!e) e = run("COMMIT");
  if (e) (void)Rollback(c);
  return e;
}

Error Publisher::Publish(const std::string& topic, const std::vector<Message>& msgs) {
  auto t = TablesOf(topic);
  if (!t.ok()) return t.error();
  if (closed_.Closed()) return NewError("bus: publisher is closed");
  bool known;
  {
    nq::MutexLock l(mu_);
    known = known_.count(topic) > 0;
  }
  auto c = db_->Borrow();
  if (!c.ok()) return c.error();
  if (!known) {
    if (Error e = EnsureTables(**c, *t)) return e;
    log_.Debug("bus: topic tables ready", {{"topic", topic}});
    nq::MutexLock l(mu_);
    known_.insert(topic);
  }
  const std::string ins =
      "INSERT INTO " + Q(t->messages) + " (\"uuid\", \"payload\", \"metadata\") VALUES ($1, $2::json, $3::json)";
  if (msgs.size() == 1) {  // one statement is its own transaction
    const std::string md = MetadataJson(msgs[0].metadata);
    return (*c)->Exec(ins, {msgs[0].uuid, msgs[0].payload, md}).error();
  }
  if (Error e = (*c)->Exec("BEGIN").error()) return e;
  for (const auto& m : msgs) {
    const std::string md = MetadataJson(m.metadata);
    if (Error e = (*c)->Exec(ins, {m.uuid, m.payload, md}).error()) {
      (void)Rollback(**c);
      return e;
    }
  }
  if (Error e = (*c)->Exec("COMMIT").error()) {
    (void)Rollback(**c);
    return e;
  }
  return Error();
}


Delivery::Delivery(PgDB::Lease lease, std::string offsets_table, std::string group, std::string offset,
                   std::string tx, Message m)
    : lease_(std::move(lease)),
      offsets_table_(std::move(offsets_table)),
      group_(std::move(group)),
      offset_(std::move(offset)),
      tx_(std::move(tx)),
      msg_(std::move(m)) {}

Delivery::Delivery(Delivery&& o) noexcept
    : lease_(std::exchange(o.lease_, std::nullopt)),
      offsets_table_(std::move(o.offsets_table_)),
      group_(std::move(o.group_)),
      offset_(std::move(o.offset_)),
      tx_(std::move(o.tx_)),
      msg_(std::move(o.msg_)) {}

Delivery::~Delivery() {
  if (lease_) Nack();
}

Error Delivery::Ack() {
  if (!lease_) return NewError("bus: delivery already settled");
  auto& c = **lease_;
  // The position and the commit in one round trip; both numbers came from
  // the database as digits, the group is escaped.
  Error e;
  auto group = c.Literal(group_);
  if (!group.ok() || !Digits(offset_) || !Digits(tx_)) {
    e = group.ok() ? NewError("bus: malformed position") : group.error();
  } else {
    auto stmt = c.Prepare("UPDATE " + Q(offsets_table_) +
                          " SET offset_acked = $2, last_processed_transaction_id = $3 WHERE consumer_group = $1");
    e = stmt.ok() ? c.ExecScript("EXECUTE " + *stmt + "(" + *group + ", " + offset_ + ", '" + tx_ + "'::xid8); COMMIT").error()
                  : stmt.error();
  }
  if (e) {
    (void)Rollback(c);
    c.ForgetPrepared();
  }
  lease_.reset();
  return e;
}

void Delivery::Nack() {
  if (!lease_) return;
  (void)Rollback(**lease_);
  lease_.reset();
}

Error Subscriber::Subscribe(const std::string& topic) {
  auto t = TablesOf(topic);
  if (!t.ok()) return t.error();
  auto c = db_->Borrow();
  if (!c.ok()) return c.error();
  if (Error e = EnsureTables(**c, *t)) return e;
  Error e = (*c)->Exec("INSERT INTO " + Q(t->offsets) +
                           " (consumer_group, offset_acked, last_processed_transaction_id) "
                           "VALUES ($1, 0, '0'::xid8) ON CONFLICT (consumer_group) DO NOTHING",
                       {group_})
                .error();
  if (!e) log_.Debug("bus: consumer group ready", {{"topic", topic}, {"group", group_}});
  return e;
}

Result<std::optional<Delivery>> Subscriber::Next(const std::string& topic) {
  if (closed_.Closed()) return NewError("bus: subscriber is closed");
  auto t = TablesOf(topic);
  if (!t.ok()) return t.error();
  auto lease = db_->Borrow();
  if (!lease.ok()) return lease.error();
  PgConn& c = **lease;
  auto group = c.Literal(group_);
  if (!group.ok()) return group.error();
  // The group's row locked and its next visible message, in the transaction
  // begun in the same round trip.
  // The position is a sub-select evaluated once, so the scan starts at it in
  // the primary key's index; prepared once per connection, and run in the
  // transaction begun in the same round trip.
  auto stmt = c.Prepare("WITH pos AS MATERIALIZED (SELECT last_processed_transaction_id AS tx, offset_acked AS off FROM " +
                        Q(t->offsets) + " WHERE consumer_group = $1 FOR UPDATE)"
                        " SELECT \"offset\", \"uuid\", \"payload\", \"metadata\", \"transaction_id\" FROM " +
                        Q(t->messages) +
                        " WHERE (\"transaction_id\", \"offset\") > (SELECT tx, off FROM pos)"
                        " AND \"transaction_id\" < pg_snapshot_xmin(pg_current_snapshot())"
                        " ORDER BY \"transaction_id\", \"offset\" LIMIT 1");
  if (!stmt.ok()) return stmt.error();
  auto row = c.ExecScript("BEGIN; EXECUTE " + *stmt + "(" + *group + ")");
  if (!row.ok() || row->size() == 0) {
    (void)Rollback(c);
    if (!row.ok()) {
      c.ForgetPrepared();
      return row.error();
    }
    return std::optional<Delivery>();
  }
  auto& r = row->rows[0];
  Message m;
  m.uuid = r[1].value_or("");
  m.payload = r[2].value_or("null");
  m.metadata = ParseMetadata(r[3]);
  return std::optional<Delivery>(
      Delivery(std::move(*lease), t->offsets, group_, r[0].value_or("0"), r[4].value_or("0"), std::move(m)));
}


}  // namespace nq::bus
