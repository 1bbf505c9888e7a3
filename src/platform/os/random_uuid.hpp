#pragma once
// Random version-4 UUIDs (entropy from the operating system, version and
// variant bits set), written as lowercase hexadecimal.

#include <string>

namespace tl::os {

// 36 characters, hyphenated.
std::string random_uuid_v4();
// The same 16 bytes as 32 digits without separators, for unique file names.
std::string random_uuid_hex();

}  // namespace tl::os
