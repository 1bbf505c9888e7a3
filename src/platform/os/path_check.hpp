#pragma once
// A path with a NUL byte would be cut short at the system call and name a
// different file, so every call that takes a path refuses it first.

#include <filesystem>
#include <string_view>

namespace tl::os {

inline bool has_nul(const std::filesystem::path& path) {
  return std::string_view(path.native()).find('\0') != std::string_view::npos;
}

}  // namespace tl::os
