// What the graph module builds at start-up and hands to the graph's handlers
// (api/graph/module.cc): the reads' cache of rows, the ETags of their
// answers and the adjacency indexes of the walks.
#pragma once

namespace nq::graph {

class ReadRowCache;
class AnswerTags;
class AdjacencyIndex;

struct Slot {
  // The graph reads' cache of rows (SQLite; bounded, least recently used out
  // first).
  ReadRowCache* read_rows = nullptr;
  // The ETags of the reads' answers (both databases).
  AnswerTags* answer_tags = nullptr;
  // The tenants' adjacency indexes the walks read (both databases).
  AdjacencyIndex* adjacency = nullptr;
};

}  // namespace nq::graph
