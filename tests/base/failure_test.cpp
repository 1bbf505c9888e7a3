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

}  // namespace
}  // namespace tl
