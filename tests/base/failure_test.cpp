#include "base/failure.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace tl {
namespace {

TEST(Failure, ContextKeepsCauseOnlyInFullForm) {
  Failure f = Failure::context("Cannot determine working directory", Failure::from_errno(ENOENT));
  EXPECT_EQ(f.message(), "Cannot determine working directory");
  EXPECT_EQ(f.full(), std::string("Cannot determine working directory: ") + std::strerror(ENOENT));
}

TEST(Failure, ReplacementHasSamePlainAndFullForm) {
  Failure f("Invalid authentication response");
  EXPECT_EQ(f.full(), f.message());
  EXPECT_EQ(f.cause(), nullptr);
}

TEST(Failure, ChainOfThreeJoinsWithTwoSeparators) {
  Failure f = Failure::context("outer", Failure::context("middle", std::string("inner")));
  EXPECT_EQ(f.message(), "outer");
  EXPECT_EQ(f.full(), "outer: middle: inner");
}

TEST(Failure, ResultCarriesValueOrFailure) {
  auto parse = [](bool ok) -> Result<int> {
    if (!ok) return fail("Bad input; try again");
    return 7;
  };
  EXPECT_EQ(parse(true).value(), 7);
  EXPECT_EQ(parse(false).error().message(), "Bad input; try again");
}

TEST(Failure, KindIsSetWhereItArisesAndSurvivesContext) {
  Failure refused = Failure("Authentication rejected (HTTP 401)").with_kind(FailureKind::auth_rejected, 401);
  Failure wrapped = Failure::context("Login failed", Failure::context("step", refused));
  EXPECT_EQ(wrapped.kind(), FailureKind::auth_rejected);
  EXPECT_TRUE(wrapped.is(FailureKind::auth_rejected));
  EXPECT_EQ(wrapped.http_status(), 401);
  // The texts stay what they were.
  EXPECT_EQ(wrapped.full(), "Login failed: step: Authentication rejected (HTTP 401)");
}

TEST(Failure, NearestKindWinsAndPlainFailuresHaveNone) {
  EXPECT_EQ(Failure("x").kind(), FailureKind::none);
  EXPECT_EQ(Failure("x").http_status(), 0);
  Failure inner = Failure("refused").with_kind(FailureKind::auth_rejected, 403);
  Failure outer = Failure::context("deadline passed", inner).with_kind(FailureKind::timed_out);
  EXPECT_EQ(outer.kind(), FailureKind::timed_out);
  EXPECT_EQ(outer.http_status(), 0);
  EXPECT_STREQ(failure_kind_name(outer.kind()), "timed_out");
}

}  // namespace
}  // namespace tl
