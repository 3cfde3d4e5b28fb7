/*
 * Checks that wrapped errors print each context before its cause while the typed cause stays
 * reachable, and that a result holds either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

class statusError final : public errorNode {
 public:
  explicit statusError(int s) : status(s) {}
  std::string text() const override { return "status " + std::to_string(status); }
  int status;
};

TEST(error, WrapPrintsContextFirstAndKeepsTypedCause) {
  error inner = makeError<statusError>(401);
  error outer = wrapError("search failed", wrapError("failed to fetch dashboards", inner));
  EXPECT_EQ(outer.text(), "search failed: failed to fetch dashboards: status 401");
  ASSERT_NE(outer.as<statusError>(), nullptr);
  // Two wraps lie between `outer` and the status node, so the lookup has to walk the whole chain.
  EXPECT_EQ(outer.as<statusError>()->status, 401);
  EXPECT_EQ(newError("x").as<statusError>(), nullptr);
  EXPECT_TRUE(wrapError("a", canceledError()).as<canceledErrorNode>() != nullptr);
}

TEST(error, ResultHoldsValueOrError) {
  result<int> ok = 3;
  result<int> bad = newError("boom");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  // An error that holds nothing converts to false.
  EXPECT_FALSE(ok.err());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().text(), "boom");
}

}  // namespace
}  // namespace base
