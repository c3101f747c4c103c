// The build order of the feature modules, and the module list of nqdb itself.
#include "cmd/flagset.h"
#include "cmd/serve_flags.h"
#include "routes/module_list.h"
#include "routes/module_order.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace nq::routes::testing {
namespace {

using Deps = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Checks how BuildOrder arranges modules by their dependencies and what it refuses, first on small
// made-up lists and then on the real one. Declare turns a table of names and dependencies into
// modules, and Names flattens an order into one string to compare. An order consists of pointers
// to modules, so each test keeps its list in a variable for as long as it reads the order.
std::vector<modules::Module> Declare(const Deps& deps) {
  std::vector<modules::Module> list;
  for (const auto& [name, on] : deps) {
    modules::Module m;
    m.name = name;
    m.depends = on;
    list.push_back(std::move(m));
  }
  return list;
}

std::string Names(const std::vector<const modules::Module*>& order) {
  std::string out;
  for (const auto* m : order) out += (out.empty() ? "" : " ") + m->name;
  return out;
}

TEST(ModuleBuildOrder, DependenciesFirstOtherwiseTheListsOrder) {
  struct Case {
    const char* what;
    Deps list;
    const char* order;
  };
  // In the third case a has to wait for c, but b is free and stands before c in the list, giving
  // "b c a". Placing each module right after its own dependencies would give "c a b" and fail.
  const Case cases[] = {
      {"no dependencies", {{"a", {}}, {"b", {}}, {"c", {}}}, "a b c"},
      {"already in order", {{"a", {}}, {"b", {"a"}}, {"c", {"b"}}}, "a b c"},
      {"a dependency later in the list", {{"a", {"c"}}, {"b", {}}, {"c", {}}}, "b c a"},
      {"a chain listed backwards", {{"c", {"b"}}, {"b", {"a"}}, {"a", {}}}, "a b c"},
      {"a diamond", {{"top", {"l", "r"}}, {"l", {"base"}}, {"r", {"base"}}, {"base", {}}}, "base l r top"},
  };
  for (const auto& c : cases) {
    auto list = Declare(c.list);
    auto order = BuildOrder(list);
    ASSERT_TRUE(order.ok()) << c.what << ": " << order.error().Message();
    EXPECT_EQ(Names(*order), c.order) << c.what;
  }
}

TEST(ModuleBuildOrder, RefusesACycleAMissingModuleAndATwiceDeclaredName) {
  struct Case {
    const char* what;
    Deps list;
    const char* error;
  };
  // In the "cycle" case ok has no dependencies and d needs only ok, so both can be placed and the
  // message leaves them out.
  const Case cases[] = {
      {"missing", {{"a", {}}, {"b", {"ghost"}}}, "module \"b\" depends on \"ghost\", which is not in the module list"},
      {"self", {{"a", {"a"}}}, "the module dependencies form a cycle among: a"},
      {"cycle", {{"ok", {}}, {"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}, {"d", {"ok"}}},
       "the module dependencies form a cycle among: a, b, c"},
      {"twice", {{"a", {}}, {"a", {}}}, "module \"a\" is declared twice"},
  };
  for (const auto& c : cases) {
    auto list = Declare(c.list);
    auto order = BuildOrder(list);
    ASSERT_FALSE(order.ok()) << c.what;
    EXPECT_EQ(order.error().Message(), c.error) << c.what;
  }
}

// The real list: it orders, each service folder has one owner, and each flag
// a module claims is a serve flag claimed by no other module.
TEST(ModuleList, OrdersAndClaimsFoldersAndFlagsOnce) {
  const auto list = Modules();
  auto order = BuildOrder(list);
  ASSERT_TRUE(order.ok()) << order.error().Message();
  // Equal sizes show that no module was dropped on the way.
  EXPECT_EQ(order->size(), list.size());

  cli::FlagSet fs;
  // Claims are held against the flags serve really registers, so renaming a flag without its
  // module fails here.
  cmd::RegisterServeFlags(fs);
  std::map<std::string, std::string> folder_owner, flag_owner;
  for (const auto& m : list) {
    for (const auto& f : m.folders) {
      // emplace leaves an existing entry alone, so on a second claim `it` still holds the first
      // owner and the message can name both.
      auto [it, fresh] = folder_owner.emplace(f, m.name);
      EXPECT_TRUE(fresh) << f << "/ is claimed by " << it->second << " and " << m.name;
    }
    for (const auto& f : m.flags) {
      EXPECT_TRUE(fs.Lookup(f)) << m.name << " claims --" << f << ", which serve does not have";
      auto [it, fresh] = flag_owner.emplace(f, m.name);
      EXPECT_TRUE(fresh) << "--" << f << " is claimed by " << it->second << " and " << m.name;
    }
  }
}

}  // namespace
}  // namespace nq::routes::testing
