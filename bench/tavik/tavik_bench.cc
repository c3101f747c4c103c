// One run of the toolkit's two hot paths beside a baseline each:
//  1. the OpenAI client reading a stream of DELTAS token deltas (about 30 MB)
//     from the fake model service, beside `curl -N -s` reading the same answer
//     to /dev/null;
//  2. one token delta published to 100 subscribers of the in-memory bus,
//     beside 100 plain pushes into mutex-guarded queues.
// Prints each rate and the ratio to its baseline.
#include "core/http_client.h"
#include "tavik/providers/providers.h"
#include "tavik/sse.h"

#include "fake_model.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

using namespace nq;
using namespace nq::tavik;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string StreamBody(int deltas) {
  std::string body;
  body.reserve(static_cast<size_t>(deltas) * 160);
  const std::string head = R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","model":"gpt-bench","choices":[{"index":0,"delta":{"content":"tok)";
  for (int i = 0; i < deltas; ++i) {
    body += head;
    body += std::to_string(i % 1000);
    body += " \"},\"finish_reason\":null}]}\n\n";
  }
  body += R"(data: {"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":200000,"total_tokens":200010}})";
  body += "\n\ndata: [DONE]\n\n";
  return body;
}

}  // namespace

int main() {
  const int deltas = std::getenv("DELTAS") ? std::atoi(std::getenv("DELTAS")) : 200000;
  const std::string body = StreamBody(deltas);

  testing::FakeModel fake;
  testing::Reply reply;
  reply.content_type = "text/event-stream";
  reply.pieces.push_back({body, nullptr});
  fake.Script({reply});

  // curl: the same request, the answer thrown away.
  std::string cmd = "curl -N -s -o /dev/null -X POST -H 'Content-Type: application/json' -d '{}' " + fake.Base() +
                    "/v1/chat/completions";
  auto c0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "curl failed\n");
    return 1;
  }
  double curl_s = Seconds(c0, Clock::now());

  net::HttpClient http;
  providers::ClientOptions o;
  o.http = &http;
  auto openai = providers::NewOpenAI(o);
  llm::ProviderConfig cfg;
  cfg.api_key = "sk-bench";
  cfg.base_url = fake.Base();
  llm::ChatRequest req;
  req.model_id = "gpt-bench";
  req.config = &cfg;
  long seen = 0;
  auto p0 = Clock::now();
  auto got = openai->StreamChat(Context::Background(), req, [&](const llm::StreamDelta& d) {
    if (!d.content.empty()) ++seen;
  });
  double client_s = Seconds(p0, Clock::now());
  if (!got || seen != deltas) {
    std::fprintf(stderr, "stream failed: %s (%ld deltas)\n", got ? "" : got.error().Message().c_str(), seen);
    return 1;
  }
  double mb = static_cast<double>(body.size()) / 1e6;
  std::printf("stream: %d deltas, %.1f MB\n", deltas, mb);
  std::printf("  curl -N -s       %8.1f MB/s\n", mb / curl_s);
  std::printf("  openai client    %8.1f MB/s  (%.0f%% of curl)\n", mb / client_s, 100 * curl_s / client_s);

  // The bus: 100 subscribers, queues drained between rounds so none drops.
  const int subs = 100, rounds = 2000, per_round = 200;
  auto bus = sse::New();
  std::vector<sse::Subscription> subscriptions;
  for (int i = 0; i < subs; ++i) subscriptions.push_back(*bus->Subscribe(Context::Background(), "runs:bench"));
  const std::string event = R"({"kind":"token_delta","run_id":"bench","payload":{"content":"tok ","idx":1}})";
  double bus_s = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < per_round; ++i) (void)bus->Publish(Context::Background(), "runs:bench", event);
    bus_s += Seconds(t0, Clock::now());
    for (auto& s : subscriptions) {
      while (s.queue->Pending() > 0) (void)s.queue->Receive();
    }
  }
  struct Plain {
    std::mutex mu;
    std::deque<std::shared_ptr<const std::string>> q;
  };
  std::vector<Plain> plain(subs);
  double plain_s = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < per_round; ++i) {
      auto msg = std::make_shared<const std::string>(event);
      for (auto& p : plain) {
        std::lock_guard lk(p.mu);
        p.q.push_back(msg);
      }
    }
    plain_s += Seconds(t0, Clock::now());
    for (auto& p : plain) p.q.clear();
  }
  double n = static_cast<double>(rounds) * per_round;
  std::printf("bus: one delta to %d subscribers\n", subs);
  std::printf("  plain pushes     %8.0f deltas/s\n", n / plain_s);
  std::printf("  in-memory bus    %8.0f deltas/s  (%.0f%% of plain)\n", n / bus_s, 100 * plain_s / bus_s);
  return 0;
}
