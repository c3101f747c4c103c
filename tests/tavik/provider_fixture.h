// What the provider tests share: a fake service, a client, a configuration
// pointing at the fake, and a callback that records what it was handed.
#pragma once

#include "core/http_client.h"
#include "tavik/providers/providers.h"

#include "fake_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nq::tavik::testing {

class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest() {
    cfg.api_key = "sk-test";
    cfg.base_url = fake.Base() + "//";
    cfg.extras[std::string(llm::kServiceCredential)] = "svc-cred";
  }

  providers::ClientOptions Options() {
    providers::ClientOptions o;
    o.http = &http;
    return o;
  }

  llm::ChatRequest Req(std::string model = "m-1") {
    llm::ChatRequest r;
    r.model_id = std::move(model);
    r.config = &cfg;
    llm::Message u;
    u.role = "user";
    u.content = "hi";
    r.messages.push_back(u);
    return r;
  }

  // Streams and records each delta as "c:<content>" or "f:<finish reason>".
  Result<llm::ChatResponse> Stream(const llm::Provider& p, const llm::ChatRequest& r, const Context& ctx) {
    return p.StreamChat(ctx, r, [this](const llm::StreamDelta& d) {
      deltas.push_back(d.finish_reason.empty() && !d.content.empty() ? "c:" + d.content : "f:" + d.finish_reason);
    });
  }
  Result<llm::ChatResponse> Stream(const llm::Provider& p, const llm::ChatRequest& r) {
    return Stream(p, r, Context::Background());
  }

  static std::string Text(const Result<llm::ChatResponse>& r) { return r ? r->content : "error: " + r.error().Message(); }

  FakeModel fake;
  net::HttpClient http;
  llm::ProviderConfig cfg;
  std::vector<std::string> deltas;
};

inline llm::Message Msg(std::string role, std::string content) {
  llm::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

inline llm::ToolCall Call(std::string id, std::string name, std::string args, std::string type = "function") {
  return llm::ToolCall{std::move(id), std::move(type), {std::move(name), std::move(args)}};
}

}  // namespace nq::tavik::testing
