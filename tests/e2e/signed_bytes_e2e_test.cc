// The signed bytes of a consortium share between two real installations:
// text with every kind of escape (the two-character control escapes, other
// controls, HTML-significant characters, line separators, non-ASCII) and
// keys out of byte order are signed by A in the one canonical form, verified
// by B and materialised unchanged.
#include "two_installations.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace nq::e2e {
namespace {

using nlohmann::json;
using testsupport::FakeBroker;

class SignedBytesE2E : public BackendTest {
 protected:
  FakeBroker broker;
};

TEST_P(SignedBytesE2E, EscapesAndKeyOrderSurviveSigningAtOneInstallationAndVerifyingAtAnother) {
  ASSERT_TRUE(broker.ready());
  TwoInstallations two(GetParam(), broker);
  ASSERT_TRUE(two.ready()) << two.Stderr();
  BackendServer& a = two.a();
  BackendServer& b = two.b();
  const std::string c = TwoInstallations::kConsortium;

  const json props = {
      {"value", "d41d8cd9"},
      {"hash_type", "md5"},
      {"zeta", "b\bf\ft\tn\nr\r \x01\x1f <tag> & \xE2\x80\xA8\xE2\x80\xA9 \"q\" \\ /"},
      {"alpha", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x91"},
      {"nested", {{"z", 1.5}, {"a", json::array({"\b", 2, nullptr, true})}, {"M", "\f"}}},
  };
  probe::Reply made = a.Do("POST", "/api/v1/graph/nodes", two.admin_a,
                           json{{"type_name", "hbi"}, {"tlp", "green"}, {"properties", props}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string node = json::parse(made.body).value("id", "");
  probe::Reply shared = a.Do("POST", "/api/v1/consortium/" + c + "/share/node/" + node + "/", two.admin_a);
  ASSERT_LT(shared.status, 300) << shared.body;

  const std::string mine = "graph_nodes WHERE graph_node_org = '" + two.tenant_b + "'";
  ASSERT_TRUE(Eventually([&] { return std::atoi(b.Sql("SELECT count(*) FROM " + mine).c_str()) == 1; },
                         std::chrono::seconds(60)))
      << two.Stderr();
  json got = json::parse(b.Sql("SELECT properties FROM " + mine), nullptr, false);
  ASSERT_TRUE(got.is_object());
  // What the receiver adds: where the share came from.
  for (const char* k : {"source_node_id", "source_tenant_id", "source_consortium_id", "share_event_id"}) got.erase(k);
  EXPECT_EQ(got, props) << got.dump();
  // No complaint about a signature; the graph-signature worker's own lines aside.
  std::string err = b.process().Stderr();
  for (size_t at; (at = err.find("signature scoring")) != std::string::npos;) err.erase(at, 17);
  EXPECT_EQ(err.find("signature"), std::string::npos) << b.process().Stderr();
}

INSTANTIATE_TEST_SUITE_P(Backends, SignedBytesE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
