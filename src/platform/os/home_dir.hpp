#pragma once
// The user's home directory: $HOME when set and not empty, else the password
// database entry of the real user.

#include <filesystem>
#include <optional>

namespace tl::os {

std::optional<std::filesystem::path> home_dir();

}  // namespace tl::os
