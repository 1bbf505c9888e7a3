// The deployment's hosts, fixed when the agent is built (TL_API_URL and
// TL_SITE_URL of the build). The shipped executable reads nothing else.
#include "core/profile/server_profile.hpp"

namespace tl::core {

ProfileHosts profile_hosts() {
  static const ProfileHosts hosts{TL_PROFILE_API_URL, TL_PROFILE_SITE_URL, std::nullopt};
  return hosts;
}

}  // namespace tl::core
