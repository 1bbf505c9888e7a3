#pragma once

#include <cerrno>
#include <system_error>

namespace tl::os {

// The failed system call's errno as an error code; read it before anything
// else can call into the C library.
inline std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace tl::os
