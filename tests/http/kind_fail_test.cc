// A service's failure answered by its kind: refusals with their own text,
// failures of ours with the route's text, a CallerError with its own at any
// status.
#include <gtest/gtest.h>

#include "http/errors.h"

namespace nq::http {
namespace {

TEST(KindFail, StatusAndTextByKind) {
  const Error db = NewError("pq: connection to 10.0.0.7 refused");
  const struct {
    Error err;
    int status;
    std::string text;
  } cases[] = {
      {NewError(ErrorKind::kInvalidInput, "bad verdict"), 400, "bad verdict"},
      {Wrap(NewError(ErrorKind::kNotFound, "node x not found"), "mutation: "), 404, "mutation: node x not found"},
      {Error(std::make_shared<CallerError>(ErrorKind::kUnprocessable, "reads too much", db)), 422, "reads too much"},
      {Error(std::make_shared<CallerError>(ErrorKind::kUnavailable, "ran longer than 30 s", db)), 503,
       "ran longer than 30 s"},
      {db, 500, "failed to run query"},
      {WithKind(ErrorKind::kUnavailable, db), 503, "failed to run query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Message());
    Error answer = KindFail(c.err, "failed to run query");
    const auto* fail = answer.As<FailError>();
    ASSERT_NE(fail, nullptr);
    EXPECT_EQ(fail->Status(), c.status);
    EXPECT_EQ(fail->Message(), c.text);
    EXPECT_TRUE(answer.Is(c.err)) << "the cause stays for the log";
  }
}

}  // namespace
}  // namespace nq::http
