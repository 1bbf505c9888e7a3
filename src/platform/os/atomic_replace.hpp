#pragma once
// Replacing a file so that readers see either the old or the new complete
// text: write a new owner-only sibling, flush it, rename it over the target,
// flush the directory.

#include <sys/types.h>

#include "base/expected.hpp"
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace tl::os {

// Flushes a file or directory to stable storage (the full-sync file control
// where the system has one), retrying while interrupted.
std::error_code sync_to_storage(int fd);

enum class ReplaceStep { open_directory, create_temporary, write_temporary, sync_temporary, rename };

struct ReplaceError {
  ReplaceStep step;
  std::error_code error;
};

struct ReplaceDone {
  // The new file is in place; only its durability across a power loss is in
  // doubt when the directory could not be flushed.
  std::optional<std::error_code> directory_sync_error;
};

// `temporary` must be a fresh name in `directory`, the target's directory.
// The temporary name never outlives the call. Without `mode` the new file is
// owner-only as far as the umask allows; with it, the file gets exactly those
// permission bits whatever the umask (set before any byte is written, so the
// text is never readable more widely than asked). A failure to set them is a
// `create_temporary` failure.
std::expected<ReplaceDone, ReplaceError> atomic_replace(const std::filesystem::path& directory,
                                                        const std::filesystem::path& temporary,
                                                        const std::filesystem::path& target, std::string_view contents,
                                                        std::optional<mode_t> mode = std::nullopt);

// Removes a leftover temporary name; errors are ignored.
void remove_quietly(const std::filesystem::path& path);

}  // namespace tl::os
