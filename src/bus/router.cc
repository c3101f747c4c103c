/*
 * Moves messages through two PostgreSQL tables per topic. Publisher makes sure the tables exist
 * and inserts rows; Subscriber::Next opens a transaction, locks the group's position row and reads
 * the first message after it. That open transaction passes into the Delivery, whose Ack advances
 * the position and commits, while Nack or destruction rolls back. Subscribe has to run before
 * Next, because Next finds nothing for a group without a position row.
 */
#include "bus/router.h"

#include "core/json.h"

#include <mutex>
#include <utility>

namespace nq::bus {

namespace {
namespace drv = data::driver;

constexpr std::string_view kMsgPrefix = "nq_bus_msg_";
constexpr std::string_view kOffPrefix = "nq_bus_off_";
// Both prefixes are 11 bytes, so the check on the message table's name in TablesOf covers the
// offsets table as well.
constexpr size_t kMaxIdent = 63;  // PostgreSQL cuts longer identifiers short

// The router's calls take no context: a statement runs until the database answers.
const Context& Bg() {
  static const Context c = Context::Background();
  return c;
}

std::string Q(const std::string& id) { return QuoteIdent(id); }

std::string MetadataJson(const std::map<std::string, std::string>& m) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return DumpJson(j);
}

// Lenient on purpose of reading: a null cell or JSON that is not an object gives an empty map, and
// a value that is not a string is kept as its JSON text, so the number 7 becomes "7".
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

// A text cell (uuid, json and xid8 columns come as text); none for null.
std::optional<std::string> Text(const drv::Cell& c) {
  // A cell holding any other type gives none, just as a null does.
  if (const auto* s = std::get_if<std::string>(&c)) return *s;
  return std::nullopt;
}

Error Rollback(drv::Conn& c) { return c.Exec(Bg(), "ROLLBACK", {}).error(); }
}  // namespace

std::string QuoteIdent(std::string_view id) {
  std::string out = "\"";
  for (char ch : id) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

Result<TableNames> TablesOf(std::string_view topic) {
  if (topic.empty()) return NewError("bus: topic must not be empty");
  if (topic.find('\0') != std::string_view::npos) return NewError("bus: topic holds a NUL byte");
  // A 52-byte topic makes a 63-byte name and passes; 53 bytes make 64 and are refused. Cut short
  // by the server, two long topics with the same beginning would end up sharing a table.
  if (kMsgPrefix.size() + topic.size() > kMaxIdent) {
    return Errorf("bus: topic {} is longer than {} bytes", Quote(topic), kMaxIdent - kMsgPrefix.size());
  }
  return TableNames{std::string(kMsgPrefix) + std::string(topic), std::string(kOffPrefix) + std::string(topic)};
}

// Both tables appear together or not at all. The advisory lock is keyed by the message table's
// name and belongs to the transaction, so commit or rollback releases it; each later step runs
// only if the ones before it succeeded.
Error EnsureTables(BusDB& db, const TableNames& t) {
  auto tx = db.BeginTx(Bg());
  if (!tx.ok()) return tx.error();
  auto run = [&](const std::string& sql) { return (*tx)->Exec(Bg(), sql, {}).error(); };
  // One creator at a time: CREATE TABLE IF NOT EXISTS run at once by two
  // sessions can fail in one of them.
  Error e = (*tx)->Exec(Bg(), "SELECT pg_advisory_xact_lock(hashtext($1))", {t.messages}).error();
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
  if (e) {
    (void)(*tx)->Rollback();
    return e;
  }
  return (*tx)->Commit();
}

// An empty list still creates the topic's tables, then commits a transaction without inserts. With
// several messages, one failed insert rolls back all of them.
Error Publisher::Publish(const std::string& topic, const std::vector<Message>& msgs) {
  auto t = TablesOf(topic);
  if (!t.ok()) return t.error();
  if (closed_.Closed()) return NewError("bus: publisher is closed");
  bool known;
  {
    nq::MutexLock l(mu_);
    known = known_.count(topic) > 0;
  }
  if (!known) {
    // Runs outside the lock, so two threads new to a topic may both get here; the second finds the
    // tables made and its insert into the set changes nothing. The topic is recorded only after
    // success, so a failure is tried again at the next publish.
    if (Error e = EnsureTables(*db_, *t)) return e;
    log_.Debug("bus: topic tables ready", {{"topic", topic}});
    nq::MutexLock l(mu_);
    known_.insert(topic);
  }
  // The columns left out take their defaults; "transaction_id" thereby gets the inserting
  // transaction's id, on which the reading order rests. The casts make the server refuse a payload
  // that is not valid JSON.
  const std::string ins =
      "INSERT INTO " + Q(t->messages) + " (\"uuid\", \"payload\", \"metadata\") VALUES ($1, $2::json, $3::json)";
  auto args = [](const Message& m) { return drv::Args{m.uuid, m.payload, MetadataJson(m.metadata)}; };
  if (msgs.size() == 1) return db_->Exec(Bg(), ins, args(msgs[0])).error();  // one statement is its own transaction
  auto tx = db_->BeginTx(Bg());
  if (!tx.ok()) return tx.error();
  for (const auto& m : msgs) {
    if (Error e = (*tx)->Exec(Bg(), ins, args(m)).error()) {
      (void)(*tx)->Rollback();
      return e;
    }
  }
  return (*tx)->Commit();
}

// The session must come with its transaction open and the group's offsets row locked, as Next
// leaves it; Ack and Nack only finish that transaction.
Delivery::Delivery(std::unique_ptr<drv::HeldSession> session, std::string offsets_table, std::string group,
                   int64_t offset, std::string tx, Message m)
    : session_(std::move(session)),
      offsets_table_(std::move(offsets_table)),
      group_(std::move(group)),
      offset_(offset),
      tx_(std::move(tx)),
      msg_(std::move(m)) {}

// Moving empties the source's session, so its destructor does not nack the message now held here.
Delivery::Delivery(Delivery&& o) noexcept
    : session_(std::move(o.session_)),
      offsets_table_(std::move(o.offsets_table_)),
      group_(std::move(o.group_)),
      offset_(o.offset_),
      tx_(std::move(o.tx_)),
      msg_(std::move(o.msg_)) {}

Delivery::~Delivery() {
  if (session_) Nack();
}

// Settles the delivery whatever the outcome: the session is let go even on an error, and a second
// call gets "already settled". When the update fails, the rollback leaves the position where it
// was and the message is offered again.
Error Delivery::Ack() {
  if (!session_) return NewError("bus: delivery already settled");
  // The position and the commit in one round trip.
  Error e = session_
                ->Batch(Bg(), {{"UPDATE " + Q(offsets_table_) +
                                    " SET offset_acked = $2, last_processed_transaction_id = $3 WHERE consumer_group = $1",
                                {group_, offset_, tx_}},
                               {"COMMIT", {}}})
                .error();
  if (e) (void)Rollback(*session_);
  session_.reset();
  return e;
}

void Delivery::Nack() {
  if (!session_) return;
  (void)Rollback(*session_);
  session_.reset();
}

Error Subscriber::Subscribe(const std::string& topic) {
  auto t = TablesOf(topic);
  if (!t.ok()) return t.error();
  if (Error e = EnsureTables(*db_, *t)) return e;
  // A new group starts at transaction 0, offset 0, before every message, so it also receives those
  // already in the table. For a known group the conflict clause keeps the position it has reached.
  Error e = db_->Exec(Bg(),
                      "INSERT INTO " + Q(t->offsets) +
                          " (consumer_group, offset_acked, last_processed_transaction_id) "
                          "VALUES ($1, 0, '0'::xid8) ON CONFLICT (consumer_group) DO NOTHING",
                      {group_})
                .error();
  if (!e) log_.Debug("bus: consumer group ready", {{"topic", topic}, {"group", group_}});
  return e;
}

// The position is a pair compared transaction first. From (900, 14), the message (905, 12) still
// follows despite its smaller offset, while (899, 20) lies behind. If the oldest running
// transaction is 903, (905, 12) is held back until the snapshot's xmin exceeds 905. A second
// consumer of the same group waits at the row lock until the first delivery is settled.
Result<std::optional<Delivery>> Subscriber::Next(const std::string& topic) {
  if (closed_.Closed()) return NewError("bus: subscriber is closed");
  auto t = TablesOf(topic);
  if (!t.ok()) return t.error();
  auto held = db_->HoldSession(Bg());
  if (!held.ok()) return held.error();
  // Refers to the session object itself, owned by `held` until the last line moves it into the
  // Delivery.
  drv::HeldSession& c = **held;
  // The group's row locked and its next visible message, in the transaction
  // begun in the same round trip. The position is a sub-select evaluated
  // once, so the scan starts at it in the primary key's index.
  auto row = c.Batch(Bg(), {{"BEGIN", {}},
                            {"WITH pos AS MATERIALIZED (SELECT last_processed_transaction_id AS tx, offset_acked AS off FROM " +
                                 Q(t->offsets) + " WHERE consumer_group = $1 FOR UPDATE)"
                                 " SELECT \"offset\", \"uuid\", \"payload\", \"metadata\", \"transaction_id\" FROM " +
                                 Q(t->messages) +
                                 " WHERE (\"transaction_id\", \"offset\") > (SELECT tx, off FROM pos)"
                                 " AND \"transaction_id\" < pg_snapshot_xmin(pg_current_snapshot())"
                                 " ORDER BY \"transaction_id\", \"offset\" LIMIT 1",
                             {group_}}});
  // Nothing ready is an ordinary result, not an error. Either way the rollback comes first, since
  // the batch has begun a transaction and may hold the group's row.
  if (!row.ok() || row->rows.empty()) {
    (void)Rollback(c);
    if (!row.ok()) return row.error();
    return std::optional<Delivery>();
  }
  auto& r = row->rows[0];
  const auto* offset = std::get_if<int64_t>(&r[0]);
  const std::optional<std::string> tx = Text(r[4]);
  if (!offset || !tx) {  // never written so; acking it would move the group's position anywhere
    (void)Rollback(c);
    return NewError("bus: malformed position");
  }
  Message m;
  m.uuid = Text(r[1]).value_or("");
  // The payload is JSON text, so a null column becomes the JSON value null rather than an empty
  // string, which would not parse.
  m.payload = Text(r[2]).value_or("null");
  m.metadata = ParseMetadata(Text(r[3]));
  // The open transaction and its row lock go along with the session; offset and transaction id are
  // what Ack writes as the new position.
  return std::optional<Delivery>(Delivery(std::move(*held), t->offsets, group_, *offset, *tx, std::move(m)));
}

}  // namespace nq::bus
