// Checking a stored action and its arguments (background starts are tested
// with the runner's workers, in runs_test.cc).
#include "automation/invoke.h"
#include "automation/registry.h"

#include <gtest/gtest.h>

namespace nq::automation {
namespace {

// Refuses the argument "bad".
class CheckingAction : public Action {
 public:
  std::string Label() const override { return "rec"; }
  std::string Name() const override { return "rec"; }
  std::string RequiredCapability() const override { return ""; }
  automation::Scope Scope() const override { return Scope::kNode; }
  Error Validate(const Context&, const Uuid&, const std::vector<std::string>& args) const override {
    for (const auto& a : args) {
      if (a == "bad") return NewError("argument \"bad\" is refused");
    }
    return Error();
  }
  Error Run(const Context&, const Uuid&, const Uuid&, const Subject&, const std::vector<std::string>&) const override {
    return Error();
  }
};

TEST(ValidateInvocation, Rules) {
  Registry r;
  r.Register(std::make_shared<CheckingAction>());
  const Uuid t = Uuid::New();
  const Context ctx = Context::Background();
  EXPECT_FALSE(ValidateInvocation(ctx, &r, "", {}, t));
  EXPECT_EQ(ValidateInvocation(ctx, &r, "", {"x"}, t).Message(), "action args given without an action");
  EXPECT_EQ(ValidateInvocation(ctx, &r, "Rec", {}, t).Message(), "unknown action \"Rec\"");
  EXPECT_EQ(ValidateInvocation(ctx, nullptr, "rec", {}, t).Message(), "unknown action \"rec\"");
  EXPECT_EQ(ValidateInvocation(ctx, &r, "rec", {"ok", "bad"}, t).Message(), "argument \"bad\" is refused");
  EXPECT_FALSE(ValidateInvocation(ctx, &r, "rec", {"ok"}, t));
}

}  // namespace
}  // namespace nq::automation
