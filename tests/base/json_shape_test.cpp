#include "base/json_shape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tl {
namespace {

TEST(JsonShape, CountsNestingAndValuesOffTheText) {
  struct Case {
    std::string text;
    std::size_t depth, values;
  };
  const Case cases[] = {
      {"", 0, 0},
      {" 5 ", 0, 1},
      {"[0,0,0]", 1, 4},
      {"{\"a\":1,\"b\":[true,null]}", 2, 7},  // object, two keys, 1, the array and its two values
      {"[[[]]]", 3, 4},                       // an empty container counts one more
      {"[\"[{,:\\\"]\"]", 1, 2},              // brackets, commas and escaped quotes inside a string are text
      {"{ \"k\" : [ 1 , 2 ] }", 2, 5},
  };
  for (const auto& c : cases) {
    const JsonShape shape = json_shape(c.text, 10);
    EXPECT_EQ(shape.depth, c.depth) << c.text;
    EXPECT_EQ(shape.values, c.values) << c.text;
  }
}

TEST(JsonShape, StopsAtTheFirstLimitPassed) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(json_shape(deep, 126).depth, 127u);
  EXPECT_EQ(json_shape(deep, 200000).depth, 100000u);
  std::string wide = "[0";
  for (int i = 0; i < 1000; ++i) wide += ",0";
  wide += "]";
  EXPECT_EQ(json_shape(wide, 10, 100).values, 101u);
  EXPECT_EQ(json_shape(wide, 10).values, 1002u);
}

}  // namespace
}  // namespace tl
