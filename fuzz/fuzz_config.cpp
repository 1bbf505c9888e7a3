// The configuration reader and writer: any text is read or refused, and what
// is read is written, read back equal, and written again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/config/agent_config.hpp"

using tl::core::AgentConfig;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = AgentConfig::deserialize(text);
  if (!config) return 0;
  auto written = config->write_pretty();
  if (!written) return 0;  // a value that cannot be written as text is refused, not mangled
  auto reread = AgentConfig::deserialize(*written);
  if (!reread || !(*reread == *config)) std::abort();
  auto rewritten = reread->write_pretty();
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
