// The embedded file tree: file reads, directory listings, sub-trees.
#include "core/embed.h"

#include <gtest/gtest.h>

namespace nq::embed {
namespace {

// Sorted by name, as the generator writes them.
const File kFiles[] = {
    {"ui/.gitkeep", ""},
    {"ui/a.b", "dot"},
    {"ui/a/[id]/index.html", "shell"},
    {"ui/a/x.txt", "x"},
    {"ui/index.html", "root"},
    {"zz", "outside"},
};
const Tree kTree(kFiles, std::size(kFiles));

TEST(EmbedTree, ValidPaths) {
  for (const char* ok : {".", "a", "a/b", ".gitkeep", "[id]/index.html"}) EXPECT_TRUE(ValidPath(ok)) << ok;
  for (const char* bad : {"", "/a", "a/", "a//b", "./a", "a/./b", "a/..", "../zz", ".."}) {
    EXPECT_FALSE(ValidPath(bad)) << bad;
  }
}

TEST(EmbedTree, ReadsFilesOnlyByCleanPaths) {
  Tree ui = kTree.Sub("ui");
  EXPECT_EQ(ui.ReadFile("index.html"), "root");
  EXPECT_EQ(ui.ReadFile("a/x.txt"), "x");
  EXPECT_EQ(ui.ReadFile(".gitkeep"), "");
  EXPECT_FALSE(ui.ReadFile("a"));          // a directory
  EXPECT_FALSE(ui.ReadFile("missing"));
  EXPECT_FALSE(ui.ReadFile("../zz"));      // never outside the sub-tree
  EXPECT_FALSE(ui.ReadFile("/index.html"));
  EXPECT_FALSE(ui.ReadFile("a//x.txt"));
  EXPECT_FALSE(ui.ReadFile("."));
  EXPECT_EQ(kTree.ReadFile("zz"), "outside");
}

TEST(EmbedTree, ListsDirectoriesInNameOrder) {
  Tree ui = kTree.Sub("ui");
  auto root = ui.ReadDir(".");
  ASSERT_TRUE(root);
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : *root) got.emplace_back(e.name, e.dir);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {".gitkeep", false}, {"a", true}, {"a.b", false}, {"index.html", false}}));
  auto a = ui.ReadDir("a");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0].name, "[id]");
  EXPECT_TRUE((*a)[0].dir);
  EXPECT_FALSE(ui.ReadDir("missing"));
  EXPECT_FALSE(ui.ReadDir("a/x.txt"));
  EXPECT_FALSE(kTree.Sub("nothing").ReadDir("."));
  EXPECT_TRUE(Tree().ReadDir("."));  // the root of an empty tree lists as empty
}

TEST(EmbedTree, HasFrontendIgnoresThePlaceholder) {
  EXPECT_TRUE(HasFrontend(kTree.Sub("ui")));
  const File only_placeholder[] = {{"ui/.gitkeep", ""}};
  EXPECT_FALSE(HasFrontend(Tree(only_placeholder, 1).Sub("ui")));
  EXPECT_FALSE(HasFrontend(Tree().Sub("ui")));
}

}  // namespace
}  // namespace nq::embed
