// What the graph module builds at start-up and hands to the graph's handlers
// (api/graph/module.cc): the reads' cache of rows and the ETags of their
// answers.
#pragma once

namespace nq::graph {

class ReadRowCache;
class AnswerTags;

struct Slot {
  // The graph reads' cache of rows (SQLite; bounded, least recently used out
  // first).
  ReadRowCache* read_rows = nullptr;
  // The ETags of the reads' answers (both databases).
  AnswerTags* answer_tags = nullptr;
};

}  // namespace nq::graph
