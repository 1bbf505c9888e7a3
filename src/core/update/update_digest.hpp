#pragma once
// SHA-256 as the release manifest writes it: 64 lowercase hexadecimal digits.

#include <string>
#include <string_view>

namespace tl::core {

class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  std::string hex();  // ends the digest

 private:
  alignas(64) unsigned char state_[128];
};

std::string sha256_hex(std::string_view bytes);

}  // namespace tl::core
