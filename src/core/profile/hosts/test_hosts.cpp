// Hosts of the test executable: the build's hosts unless the test harness
// aims the agent at local servers. Linked only into tessaraloom-agent-test and
// the test suite, never into the shipped executable.
#include <cstdlib>

#include "core/profile/server_profile.hpp"
#include "core/profile/update_build.hpp"

namespace tl::core {
namespace {

std::string from_env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  std::string s = (v != nullptr && *v != '\0') ? v : fallback;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The built-in updater configuration, or one carrying the test key.
std::string updater_config() {
  const char* key = std::getenv("TESSARALOOM_TEST_UPDATE_PUBKEY");
  if (key == nullptr || *key == '\0') return std::string(build::kUpdaterConfig);
  std::string quoted;
  for (const char* c = key; *c != '\0'; ++c) {
    if (*c == '"' || *c == '\\') quoted += '\\';
    quoted += *c;
  }
  return "{\"plugins\": {\"updater\": {\"pubkey\": \"" + quoted + "\"}}}";
}

}  // namespace

ProfileHosts profile_hosts() {
  ProfileHosts h;
  h.api_url = from_env("TESSARALOOM_TEST_API_URL", TL_PROFILE_API_URL);
  h.site_url = from_env("TESSARALOOM_TEST_SITE_URL", TL_PROFILE_SITE_URL);
  const char* ca = std::getenv("TESSARALOOM_TEST_CA_FILE");
  if (ca != nullptr && *ca != '\0') h.ca_file = ca;
  h.update_url = from_env("TESSARALOOM_TEST_UPDATE_URL", std::string(build::kUpdateUrl).c_str());
  h.updater_config = updater_config();
  // Rooms joined inside a network namespace that holds only lo.
  if (const char* ice = std::getenv("TESSARALOOM_TEST_ICE_ADDRESSES")) {
    std::string all = ice;
    for (std::size_t start = 0; start <= all.size();) {
      std::size_t comma = all.find(',', start);
      if (comma == std::string::npos) comma = all.size();
      if (comma > start) h.ice_local_addresses.push_back(all.substr(start, comma - start));
      start = comma + 1;
    }
  }
  if (const char* stall = std::getenv("TESSARALOOM_TEST_SIGN_IN_STALL_SECONDS")) {
    const int seconds = std::atoi(stall);
    if (seconds > 0) h.sign_in_stall = std::chrono::seconds(seconds);
  }
  return h;
}

}  // namespace tl::core
