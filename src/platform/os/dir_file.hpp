#pragma once
// Files handled by name relative to an open directory, never through a path
// that could be re-resolved: a rename of an ancestor or a symbolic link put
// in place of a name between two steps cannot redirect a later step. Final
// symbolic links are never followed.

#include <sys/stat.h>

#include "base/expected.hpp"
#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include "platform/os/unique_fd.hpp"

namespace tl::os {

// A directory opened read-only, without following a final symbolic link.
std::expected<UniqueFd, std::error_code> open_directory(const std::filesystem::path& path);

// `flags` plus close-on-exec, no-follow and non-blocking. A name with a NUL
// byte or a "/" is refused (EINVAL): it would name a different file.
std::expected<UniqueFd, std::error_code> open_at(int dir, std::string_view name, int flags, mode_t mode = 0);

// The name's own status (a final symbolic link is not followed).
std::expected<struct stat, std::error_code> stat_at(int dir, std::string_view name);
std::expected<struct stat, std::error_code> stat_fd(int fd);
// A path's own status (lstat).
std::expected<struct stat, std::error_code> stat_path(const std::filesystem::path& path);

// Both names inside `dir`; replaces `to` atomically.
std::error_code rename_at(int dir, std::string_view from, std::string_view to);
std::error_code unlink_at(int dir, std::string_view name);

// Writes every byte, retrying short and interrupted writes.
std::error_code write_all(int fd, std::span<const std::byte> bytes);
// Reads up to `buffer.size()` bytes, retrying interrupted reads; 0 at end.
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<std::byte> buffer);

}  // namespace tl::os
