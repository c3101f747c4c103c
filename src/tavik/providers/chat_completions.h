// The chat-completions wire shared by the OpenAI client and the hosted nq
// client: messages, tools, and the reading of buffered and streamed answers.
#pragma once

#include "tavik/llm.h"
#include "tavik/providers/chunk_reader.h"
#include "tavik/providers/common.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace nq::tavik::providers::chat_completions {

// One wire message per toolkit message; `known_roles_only` sends any other
// role as "user".
nlohmann::ordered_json Messages(const std::vector<llm::Message>& msgs, bool known_roles_only);
// The tools, each schema embedded as JSON (an error when it is not JSON).
Result<nlohmann::ordered_json> Tools(const std::vector<llm::ToolDef>& tools);
// The body's common head: model, messages, max_tokens, temperature, top_p,
// stop and tools, in that order; the caller adds the rest.
Result<nlohmann::ordered_json> Head(const llm::ChatRequest& req, bool known_roles_only);
Result<nlohmann::ordered_json> ResponseFormat(const std::string& schema);
// A raw JSON text as a value; an error that reads like the encoder's.
Result<nlohmann::ordered_json> Raw(const std::string& text);

// The state of a streamed answer, fed one data payload at a time.
class StreamState {
 public:
  // False when the payload was "[DONE]": nothing after it is read.
  bool Feed(std::string_view payload, const llm::StreamCallback& cb);
  std::string content;
  std::string model;
  std::string finish_reason;
  std::optional<llm::Usage> usage;
  std::vector<llm::ToolCall> ToolCalls() const;
  // The complete answer once the stream of `ex` has ended.
  llm::ChatResponse Response(const Exchange& ex);

 private:
  struct Acc {
    long index;
    std::string id, name, args;
  };
  std::vector<Acc> accs_;
  ChunkReader reader_;
};

// A buffered answer. `who` begins the error texts ("openai", "nq").
struct Buffered {
  llm::ChatResponse resp;
  std::string finish_reason;
};
Result<Buffered> ParseBuffered(std::string_view who, std::string_view body, int status, int64_t latency_ms);

}  // namespace nq::tavik::providers::chat_completions
