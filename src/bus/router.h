// The SQL message router: publish/subscribe over tables of a PostgreSQL
// database (the bus database, shared with the services at the other end).
//
// Layout, per topic T (T is 1 to 52 bytes, no NUL; the table names are the
// fixed prefixes followed by T byte for byte, always written as quoted
// identifiers):
//   "nq_bus_msg_T"   the messages: "offset" (bigserial), "uuid" (varchar 36),
//                    "created_at" (timestamptz, default now()), "payload" (json),
//                    "metadata" (json), "transaction_id" (xid8, default the
//                    writing transaction's id); primary key
//                    ("transaction_id", "offset").
//   "nq_bus_off_T"   one row per consumer group: consumer_group (varchar 255,
//                    primary key), offset_acked (bigint),
//                    last_processed_transaction_id (xid8).
// A consumer group reads the messages in the order ("transaction_id",
// "offset") and only those written by a transaction older than every running
// one (transaction id below the current snapshot's xmin): a row of a
// transaction still open, or committed behind an open older one, waits, so
// the group's position never passes a message that becomes visible later.
// While a message is handed out the group's offsets row stays locked; an ack
// moves the position past it, a nack leaves it, so the same message is offered
// again before any later one.
#pragma once

#include "bus/log.h"
#include "core/error.h"
#include "core/mutex.h"
#include "data/driver/driver.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nq::bus {

// The bus database: a pool of the data layer's PostgreSQL driver.
using BusDB = data::driver::Driver;

// The identifier quoted for SQL ("a""b").
std::string QuoteIdent(std::string_view id);

struct TableNames {
  std::string messages;  // unquoted
  std::string offsets;
};
// The tables of a topic; an error for a topic that cannot name one.
Result<TableNames> TablesOf(std::string_view topic);

struct Message {
  std::string uuid;
  std::map<std::string, std::string> metadata;
  std::string payload;  // JSON text
};

// A closed flag under its own lock.
class ClosedFlag {
 public:
  void Close() {
    nq::MutexLock l(mu_);
    closed_ = true;
  }
  bool Closed() const {
    nq::MutexLock l(mu_);
    return closed_;
  }

 private:
  mutable nq::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
};

class Publisher {
 public:
  Publisher(std::shared_ptr<BusDB> db, busLogAdapter log) : db_(std::move(db)), log_(std::move(log)) {}
  // Writes the messages in one transaction, creating the topic's table first
  // when this publisher has not seen the topic yet.
  Error Publish(const std::string& topic, const std::vector<Message>& msgs);
  void Close() { closed_.Close(); }
  bool Closed() const { return closed_.Closed(); }

 private:
  std::shared_ptr<BusDB> db_;
  busLogAdapter log_;
  ClosedFlag closed_;
  nq::Mutex mu_;
  std::set<std::string> known_ GUARDED_BY(mu_);
};

// Creates the message and offsets tables of a topic (idempotent, safe to run
// from several processes at once).
Error EnsureTables(BusDB& db, const TableNames& t);

// A message handed out to a consumer group: the group's offsets row is locked,
// in the transaction of a session held for the delivery alone, until Ack or
// Nack (or the delivery is dropped, which nacks).
class Delivery {
 public:
  Delivery(std::unique_ptr<data::driver::HeldSession> session, std::string offsets_table, std::string group,
           int64_t offset, std::string tx, Message m);
  Delivery(Delivery&& o) noexcept;
  Delivery& operator=(Delivery&&) = delete;
  ~Delivery();
  const Message& message() const { return msg_; }
  Error Ack();
  void Nack();

 private:
  std::unique_ptr<data::driver::HeldSession> session_;
  std::string offsets_table_, group_;
  int64_t offset_;
  std::string tx_;  // xid8 as text
  Message msg_;
};

class Subscriber {
 public:
  Subscriber(std::shared_ptr<BusDB> db, std::string group, busLogAdapter log)
      : db_(std::move(db)), group_(std::move(group)), log_(std::move(log)) {}
  // Creates the topic's tables and the group's offsets row.
  Error Subscribe(const std::string& topic);
  // The group's next message of `topic`, or none when nothing is ready.
  Result<std::optional<Delivery>> Next(const std::string& topic);
  void Close() { closed_.Close(); }
  bool Closed() const { return closed_.Closed(); }
  const std::string& group() const { return group_; }

 private:
  std::shared_ptr<BusDB> db_;
  std::string group_;
  busLogAdapter log_;
  ClosedFlag closed_;
};

}  // namespace nq::bus
