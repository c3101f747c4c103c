// A test run once per database beside the fake federation broker: servers in
// test mode with or without the broker's address, and the tenant of the first
// administrator.
#pragma once

#include "e2e_session.h"
#include "support/fake_broker.h"

#include <memory>
#include <string>
#include <vector>

namespace nq::e2e {

class BrokerBackendTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(broker_.ready());
  }
  std::unique_ptr<BackendServer> Start(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "--test");
    auto s = std::make_unique<BackendServer>(GetParam(), extra);
    EXPECT_TRUE(s->ready()) << s->process().Stderr();
    return s;
  }
  std::unique_ptr<BackendServer> StartWithBroker(std::vector<std::string> extra = {}) {
    extra.push_back("--broker-url=" + broker_.URL());
    return Start(std::move(extra));
  }
  static std::string Tenant(const BackendServer& s) {
    return s.Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
  }
  testsupport::FakeBroker broker_;
};

}  // namespace nq::e2e
