#pragma once
// What a JSON text would cost once parsed, read off its bytes before any
// parser builds it: how deep its arrays and objects nest and how many values
// it holds. One pass, strings skipped; counting stops as soon as a limit is
// passed. Text that is not JSON gets figures too, which mean nothing: its
// parser refuses it.

#include <cstddef>
#include <limits>
#include <string_view>

namespace tl {

struct JsonShape {
  // The deepest nesting of arrays and objects; past the depth limit, the
  // first depth that passed it.
  std::size_t depth = 0;
  // Values and object keys, one for each: an upper bound, as an empty array
  // or object counts one more. Past the value limit, the first count that
  // passed it.
  std::size_t values = 0;
};

JsonShape json_shape(std::string_view text, std::size_t depth_limit,
                     std::size_t value_limit = std::numeric_limits<std::size_t>::max());

}  // namespace tl
