// The SQL message router on a bus database: table names, the order and
// visibility of messages to a consumer group, acks and nacks.
#include "bus/router.h"
#include "bus_fixture.h"

#include <gtest/gtest.h>

namespace nq::bus {
namespace {

using testing::BusDatabase;

TEST(BusTables, NamesFollowTheTopic) {
  struct Case {
    std::string topic;
    std::string messages, offsets, error;
  };
  const std::string max52(52, 't');
  const std::vector<Case> cases = {
      {"bounty_validation.request", "nq_bus_msg_bounty_validation.request", "nq_bus_off_bounty_validation.request", ""},
      {"a\"b", "nq_bus_msg_a\"b", "nq_bus_off_a\"b", ""},
      {max52, "nq_bus_msg_" + max52, "nq_bus_off_" + max52, ""},
      {max52 + "x", "", "", "longer than 52 bytes"},
      {"", "", "", "bus: topic must not be empty"},
      {std::string("a\0b", 3), "", "", "NUL"},
  };
  for (const auto& c : cases) {
    auto t = TablesOf(c.topic);
    if (c.error.empty()) {
      ASSERT_TRUE(t.ok()) << c.topic;
      EXPECT_EQ(t->messages, c.messages);
      EXPECT_EQ(t->offsets, c.offsets);
    } else {
      ASSERT_FALSE(t.ok()) << c.topic;
      EXPECT_NE(t.error().Message().find(c.error), std::string::npos) << t.error().Message();
    }
  }
  EXPECT_EQ(QuoteIdent("a\"b"), "\"a\"\"b\"");
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.Create()) NQ_SKIP_WITHOUT_PG();
    pub_ = std::make_unique<Publisher>(bus_.db(), busLogAdapter(Logger()));
  }
  Error Publish(const std::string& uuid, const std::string& payload, const std::string& topic = "t") {
    return pub_->Publish(topic, {Message{uuid, {{"k", "v"}}, payload}});
  }
  // The group's next message. A transaction open anywhere on the server
  // (other tests run beside this one) holds visibility back for a moment, so
  // an expected message is waited for.
  std::optional<Delivery> Await(Subscriber& s, const std::string& topic = "t") {
    std::optional<Delivery> out;
    EXPECT_TRUE(testing::Eventually([&] {
      auto d = s.Next(topic);
      EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().Message());
      if (!d.ok() || !d->has_value()) return !d.ok();
      out.emplace(std::move(**d));
      return true;
    }));
    return out;
  }
  // The uuid of the group's next message, acked.
  std::string TakeAck(Subscriber& s, const std::string& topic = "t") {
    auto d = Await(s, topic);
    if (!d) return "";
    std::string id = d->message().uuid;
    EXPECT_TRUE(d->Ack().ok());
    return id;
  }
  // Whether no message is ready for the group now.
  bool NoneReady(Subscriber& s, const std::string& topic = "t") {
    auto d = s.Next(topic);
    EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().Message());
    return d.ok() && !d->has_value();
  }

  BusDatabase bus_;
  std::unique_ptr<Publisher> pub_;
};

TEST_F(RouterTest, LayoutOfTheTopicTables) {
  ASSERT_TRUE(Publish("m1", R"({"a":1})").ok());
  EXPECT_EQ(bus_.Column("SELECT string_agg(column_name || ':' || data_type, ',' ORDER BY ordinal_position) "
                        "FROM information_schema.columns WHERE table_name = 'nq_bus_msg_t'"),
            std::vector<std::string>{"offset:bigint,uuid:character varying,created_at:timestamp with time zone,"
                                     "payload:json,metadata:json,transaction_id:xid8"});
  EXPECT_EQ(bus_.Column("SELECT \"uuid\" || ' ' || payload::text || ' ' || metadata::text FROM \"nq_bus_msg_t\""),
            std::vector<std::string>{"m1 {\"a\":1} {\"k\":\"v\"}"});
  Subscriber s(bus_.db(), "g", busLogAdapter(Logger()));
  ASSERT_TRUE(s.Subscribe("t").ok());
  EXPECT_EQ(bus_.Column("SELECT consumer_group || ' ' || offset_acked FROM \"nq_bus_off_t\""),
            std::vector<std::string>{"g 0"});
  // A payload that is not JSON is refused by the table.
  EXPECT_FALSE(Publish("m2", "not json").ok());
}

TEST_F(RouterTest, AckAdvancesNackReoffersGroupsAreIndependent) {
  Subscriber a(bus_.db(), "a", busLogAdapter(Logger()));
  Subscriber b(bus_.db(), "b", busLogAdapter(Logger()));
  ASSERT_TRUE(a.Subscribe("t").ok());
  ASSERT_TRUE(b.Subscribe("t").ok());
  for (const char* id : {"m1", "m2", "m3"}) ASSERT_TRUE(Publish(id, "{}").ok());

  {
    auto d = Await(a);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->message().uuid, "m1");
    EXPECT_EQ(d->message().metadata.at("k"), "v");
    d->Nack();
  }
  {
    auto d = Await(a);  // dropped unsettled: a nack too
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->message().uuid, "m1");
  }
  EXPECT_EQ(TakeAck(a), "m1");
  EXPECT_EQ(TakeAck(a), "m2");
  EXPECT_EQ(TakeAck(b), "m1");  // the other group still starts at the beginning
  EXPECT_EQ(TakeAck(a), "m3");
  EXPECT_TRUE(NoneReady(a));

  // A new subscriber of a group goes on where the group stands.
  Subscriber a2(bus_.db(), "a", busLogAdapter(Logger()));
  ASSERT_TRUE(a2.Subscribe("t").ok());
  EXPECT_TRUE(NoneReady(a2));
  ASSERT_TRUE(Publish("m4", "{}").ok());
  EXPECT_EQ(TakeAck(a2), "m4");
}

// A message becomes visible only when no transaction older than its own is
// still open, so the group's position never passes a message that a slower
// transaction commits later.
TEST_F(RouterTest, MessagesOfOpenOrOlderTransactionsWait) {
  Subscriber s(bus_.db(), "g", busLogAdapter(Logger()));
  ASSERT_TRUE(s.Subscribe("t").ok());

  const Context bg = Context::Background();
  auto slow = bus_.db()->BeginTx(bg).value();
  ASSERT_TRUE(slow->Query(bg, "SELECT pg_current_xact_id()", {}).ok());  // the older transaction id
  ASSERT_TRUE(Publish("younger", "{}").ok());  // a younger transaction, committed
  EXPECT_TRUE(NoneReady(s));  // waits behind the open older one
  ASSERT_TRUE(slow->Exec(bg, "INSERT INTO \"nq_bus_msg_t\" (\"uuid\", payload) VALUES ($1, '{}')", {"older"}).ok());
  EXPECT_TRUE(NoneReady(s));
  ASSERT_TRUE(slow->Commit().ok());

  EXPECT_EQ(TakeAck(s), "older");
  EXPECT_EQ(TakeAck(s), "younger");
  EXPECT_TRUE(NoneReady(s));
}

TEST_F(RouterTest, ClosedEndsBoth) {
  Subscriber s(bus_.db(), "g", busLogAdapter(Logger()));
  ASSERT_TRUE(s.Subscribe("t").ok());
  s.Close();
  pub_->Close();
  EXPECT_FALSE(s.Next("t").ok());
  EXPECT_FALSE(Publish("m", "{}").ok());
}

}  // namespace
}  // namespace nq::bus
