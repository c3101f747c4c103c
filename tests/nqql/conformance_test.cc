// Runs every case of the conformance files: a query text and either the
// document it parses to (in the form of doc_text.h) or the error it is refused
// with, as `error OFFSET: message`.
//
// File format: lines starting with `#` outside a case are comments. A case is
//   parse
//   <query text, any number of lines, kept verbatim>
//   ----
//   <expected lines>
// and ends at a blank line or the end of the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "doc_text.h"
#include "nqql/parse.h"

namespace nq::nqql {
namespace {

struct Case {
  std::string file;
  int line = 0;
  std::string query;
  std::string expected;
};

std::vector<Case> readCases(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::vector<Case> cases;
  size_t i = 0;
  while (i < lines.size()) {
    const std::string& l = lines[i];
    if (l.empty() || l[0] == '#') {
      ++i;
      continue;
    }
    if (l != "parse") {
      ADD_FAILURE() << path << ":" << i + 1 << ": expected `parse`, got " << l;
      ++i;
      continue;
    }
    Case c;
    c.file = path.filename().string();
    c.line = static_cast<int>(i + 1);
    ++i;
    std::vector<std::string> query;
    while (i < lines.size() && lines[i] != "----") query.push_back(lines[i++]);
    ++i;  // ----
    for (size_t k = 0; k < query.size(); ++k) c.query += (k ? "\n" : "") + query[k];
    bool first = true;
    while (i < lines.size() && !lines[i].empty()) {
      c.expected += (first ? "" : "\n") + lines[i++];
      first = false;
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

std::string actual(const std::string& query) {
  auto doc = Parse(query);
  if (doc) return testing::DocText(*doc);
  const auto* pe = doc.error().As<ParseError>();
  if (pe == nullptr) return "non-parse error: " + doc.error().Message();
  return "error " + std::to_string(pe->Offset) + ": " + pe->Msg;
}

TEST(NqqlConformance, EveryCaseParsesAsWritten) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(NQQL_CONFORMANCE_DIR)) {
    if (entry.path().extension() == ".txt") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  size_t total = 0;
  for (const auto& f : files) {
    for (const Case& c : readCases(f)) {
      ++total;
      EXPECT_EQ(actual(c.query), c.expected) << c.file << ":" << c.line << ": query:\n" << c.query;
    }
  }
  EXPECT_GT(total, 0u);
}

}  // namespace
}  // namespace nq::nqql
