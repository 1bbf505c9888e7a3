#pragma once
// Random version-4 UUIDs: 36 characters, lowercase hexadecimal, hyphenated.

#include <string>

namespace tl::os {

std::string random_uuid_v4();

}  // namespace tl::os
