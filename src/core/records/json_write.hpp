#pragma once
// Small helpers for the record writers: every field is written, an absent
// optional value as null.

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace tl::core {

template <class T>
nlohmann::ordered_json optional_value(const std::optional<T>& v) {
  if (!v) return nullptr;
  return nlohmann::ordered_json(*v);
}

}  // namespace tl::core
