// One share event built from fixed inputs (seed, ids, nonce, time) and a
// payload that exercises every rule of the canonical encoding, with its
// canonical bytes written out by hand from those rules.
#pragma once

#include "consortium/event.h"

#include <nlohmann/json.hpp>

#include <string>

namespace nq::consortium::testing {

// The seed 00 01 02 ... 1f.
inline std::string FixedSeed() {
  std::string s(32, '\0');
  for (int i = 0; i < 32; ++i) s[i] = static_cast<char>(i);
  return s;
}

inline SharePayload FixedSharePayload() {
  SharePayload p;
  p.node_type_name = "hbi";
  p.node_id = Uuid::MustParse("0f0e0d0c-0b0a-4908-8706-050403020100");
  p.properties = nlohmann::json::object();
  p.properties["zeta"] = {{"b", 1}, {"a", {true, nullptr, "x"}}};
  p.properties["alpha"] = "<b>&amp;</b>";
  p.properties["sep"] = "line\u2028para\u2029";
  p.properties["ctl"] = "\x01\t\n\x1f\"\\\b\f\r";
  p.properties["bad"] = std::string("a\xff" "b\xc0\xaf" "c\xed\xa0\x80" "d\xe2\x82\xac");
  p.properties["big"] = 1e21;
  p.properties["small"] = 1e-7;
  p.properties["negz"] = -0.0;
  p.properties["tenth"] = 0.1;
  p.properties["int"] = 42;
  p.properties["huge"] = 123456789012345678.0;
  p.properties["tiny"] = 1.5e-300;
  p.labels = {{"z", "1"}, {"a", "<"}};
  p.tlp = "amber";
  p.status = "active";
  return p;
}

inline Event FixedEvent() {
  Event e;
  e.type = kShare;
  e.event_id = Uuid::MustParse("11111111-2222-4333-8444-555555555555");
  e.consortium_id = Uuid::MustParse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  e.sender_id = Uuid::MustParse("12345678-9abc-4def-8123-456789abcdef");
  e.nonce = "AAECAwQFBgcICQoLDA0ODw==";
  e.timestamp = "2026-03-01T08:15:30Z";
  e.payload = ToJSON(FixedSharePayload()).value();
  return e;
}

// Written by hand from the rules: keys of maps sorted by bytes, the five
// characters and the controls escaped, each invalid byte as \ufffd, numbers
// as ECMAScript writes doubles, -0 kept.
inline const char* kFixedPayload =
    R"({"node_type_name":"hbi","node_id":"0f0e0d0c-0b0a-4908-8706-050403020100","properties":{)"
    R"("alpha":"\u003cb\u003e\u0026amp;\u003c/b\u003e",)"
    R"("bad":"a\ufffdb\ufffd\ufffdc\ufffd\ufffd\ufffdd€",)"
    R"("big":1e+21,)"
    R"("ctl":"\u0001\t\n\u001f\"\\\b\f\r",)"
    R"("huge":123456789012345680,)"
    R"("int":42,)"
    R"("negz":-0,)"
    R"("sep":"line\u2028para\u2029",)"
    R"("small":1e-7,)"
    R"("tenth":0.1,)"
    R"("tiny":1.5e-300,)"
    R"("zeta":{"a":[true,null,"x"],"b":1}},)"
    R"("labels":{"a":"\u003c","z":"1"},"tlp":"amber","status":"active"})";

inline std::string FixedEventBytes() {
  return std::string(R"({"version":1,"type":"share","event_id":"11111111-2222-4333-8444-555555555555",)"
                     R"("consortium_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
                     R"("sender_id":"12345678-9abc-4def-8123-456789abcdef",)"
                     R"("nonce":"AAECAwQFBgcICQoLDA0ODw==","timestamp":"2026-03-01T08:15:30Z","payload":)") +
         kFixedPayload + "}";
}

}  // namespace nq::consortium::testing
