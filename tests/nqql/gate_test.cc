// How many heavy queries a tenant runs at once, and which documents count.
#include "nqql/gate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nqql/parse.h"

namespace nq::nqql {
namespace {

// A place stays taken for as long as its ticket lives, so the tickets for a must be kept in named
// variables: with a share of 2, first and second fill it and the third call gets nothing.
TEST(NqqlGate, EachTenantRunsItsShareAtOnce) {
  TenantGate gate(2);
  const Uuid a = Uuid::MustParse("00000000-0000-4000-8000-00000000000a");
  const Uuid b = Uuid::MustParse("00000000-0000-4000-8000-00000000000b");
  auto first = gate.TryEnter(a);
  std::optional<TenantGate::Ticket> second = gate.TryEnter(a);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(gate.TryEnter(a)) << "a third at once";
  EXPECT_TRUE(gate.TryEnter(b)) << "another tenant has its own share";
  // Destroying the ticket is what gives the place back; first is still held, so a goes from 2
  // places taken to 1 and the next call fits.
  second.reset();
  EXPECT_TRUE(gate.TryEnter(a)) << "a finished query frees its place";
  // A share of zero is raised to one, so a tenant can still run a heavy query.
  EXPECT_EQ(TenantGate(0).per_tenant(), 1u);
}

TEST(NqqlGate, HeavyDocuments) {
  const std::pair<const char*, bool> cases[] = {
      {"hbi", false},
      {"hbi.value = \"a\" limit 1000", false},
      {"hbi limit 1001", true},
      {"hbi order by value", true},
      // Counts the kept counts or an index answer are light; the others read
      // every node of their type, or walk.
      {"count hbi", false},
      {"count indicator", false},
      {"count hbi.value = \"a\"", false},
      {"count hbi.id = \"00000000-0000-4000-8000-00000000000a\" and hbi.value = \"a\"", false},
      {"count hbi.consortium = \"00000000-0000-4000-8000-00000000000a\"", false},
      {"count hbi.value ~= \"a\"", true},
      {"count hbi.value = 5", true},
      {"count hbi.value = $v", true},
      {"count hbi.value = \"a\" or hbi.value = \"b\"", true},
      {"count hbi.note = \"a\"", true},
      {"count hbi.a.value = \"a\"", true},
      {"count hbi between \"2025-01-01\" and \"2025-02-01\"", true},
      {"count hbi.degree >= 5", true},
      {"count hbi >> nbi", true},
      {"let w = hbi >> nbi; count w", true},
      {"let w = hbi.value = \"a\"; count w", true},
      {"from hbi depth 1", true},
      {"hbi >> nbi", true},
      {"path from hbi to nbi", true},
      {"hbi limit 5; nbi limit 2000", true},
      {"hbi and !(from hbi)", true},
      {"let w = hbi >> nbi; hbi", true},
      {"delete hbi.value = \"a\"", false},
  };
  // A failed parse ends the whole test here, because the document is dereferenced on the next
  // line.
  for (const auto& [text, heavy] : cases) {
    auto doc = Parse(text);
    ASSERT_TRUE(doc.ok()) << text << ": " << doc.error().Message();
    // The bound of 1000 is inclusive: limit 1000 is light and limit 1001 heavy. One heavy
    // statement makes the document heavy, as in "hbi limit 5; nbi limit 2000", and so does a let
    // whose walk no later statement uses.
    EXPECT_EQ(IsHeavy(*doc, 1000), heavy) << text;
  }
}

}  // namespace
}  // namespace nq::nqql
