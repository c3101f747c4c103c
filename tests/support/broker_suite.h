// One fake broker per test suite beside whatever fixture `Base` is, reset
// before each test by the fixture's SetUp (ResetBroker).
#pragma once

#include "core/http_client.h"
#include "support/fake_broker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nq::testsupport {

template <class Base>
class WithFakeBroker : public Base {
 protected:
  static void SetUpTestSuite() { broker_ = new FakeBroker(); }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }
  void ResetBroker() {
    ASSERT_TRUE(broker_->ready());
    (void)broker_->Control("reset", nlohmann::json::object());
  }

  static inline FakeBroker* broker_ = nullptr;
  net::HttpClient http_;
};

}  // namespace nq::testsupport
