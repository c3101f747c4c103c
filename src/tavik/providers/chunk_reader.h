// Reads one chat-completions stream chunk without building a JSON tree: the
// members the stream needs are picked up while the text is parsed, and kept
// only when the whole chunk parses.
#pragma once

#include "tavik/llm.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::tavik::providers::chat_completions {

struct ToolPiece {
  long index = 0;
  std::string id, name, arguments;
};

struct Chunk {
  std::string model;
  std::optional<llm::Usage> usage;
  std::string content;  // of the first choice's delta
  std::vector<ToolPiece> tool_pieces;
  std::string finish_reason;
};

class ChunkReader {
 public:
  ChunkReader();
  ~ChunkReader();
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;
  // The chunk, valid until the next call; null when `text` is not one JSON object.
  const Chunk* Read(std::string_view text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nq::tavik::providers::chat_completions
