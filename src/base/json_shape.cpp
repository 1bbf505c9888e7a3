#include "base/json_shape.hpp"

namespace tl {

JsonShape json_shape(std::string_view text, std::size_t depth_limit, std::size_t value_limit) {
  JsonShape shape;
  std::size_t depth = 0;
  bool in_string = false, escaped = false, any = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (!any) {
      any = true;
      shape.values = 1;  // the document's own value
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The container's first element or member: an upper bound when it
      // turns out empty.
      ++shape.values;
      if (++depth > shape.depth) shape.depth = depth;
      if (shape.depth > depth_limit) return shape;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    } else if (c == ',' || c == ':') {
      // The next element, or a member's value beside its key.
      ++shape.values;
    }
    if (shape.values > value_limit) return shape;
  }
  return shape;
}

}  // namespace tl
