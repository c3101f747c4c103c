// A migrated database per test on each backend beside one fake broker per
// suite, reset before each test.
#pragma once

#include "support/broker_suite.h"

#include "data/data_fixture.h"

namespace nq::schemacatalog::testing {

class BrokerDataTest : public testsupport::WithFakeBroker<data::testing::DataTest> {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ResetBroker();
  }
};

}  // namespace nq::schemacatalog::testing
