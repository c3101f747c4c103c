// A migrated database per test on each backend beside one fake broker per
// suite, reset before each test.
#pragma once

#include "core/http_client.h"
#include "support/fake_broker.h"

#include "data/data_fixture.h"

#include <nlohmann/json.hpp>

namespace nq::schemacatalog::testing {

class BrokerDataTest : public data::testing::DataTest {
 protected:
  static void SetUpTestSuite() { broker_ = new testsupport::FakeBroker(); }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }
  void SetUp() override {
    DataTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(broker_->ready());
    (void)broker_->Control("reset", nlohmann::json::object());
  }

  static inline testsupport::FakeBroker* broker_ = nullptr;
  net::HttpClient http_;
};

}  // namespace nq::schemacatalog::testing
