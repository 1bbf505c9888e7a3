#pragma once
// Creating the agent's own directories: every missing component is made
// owner-only whatever the umask, so a permissive umask never yields a
// directory the daemon would later refuse. Existing directories keep their
// mode; changing a mode the user chose is not ours to do.

#include <filesystem>
#include <system_error>

namespace tl::os {

std::error_code create_private_directories(const std::filesystem::path& path);

}  // namespace tl::os
