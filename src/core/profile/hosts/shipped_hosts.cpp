// The deployment's hosts, fixed when the agent is built (TL_API_URL and
// TL_SITE_URL of the build), and the update feed's (TL_UPDATE_URL and
// TL_UPDATE_PUBKEY). The shipped executable reads nothing else.
#include "core/profile/server_profile.hpp"
#include "core/profile/update_build.hpp"

namespace tl::core {

ProfileHosts profile_hosts() {
  static const ProfileHosts hosts{TL_PROFILE_API_URL,
                                  TL_PROFILE_SITE_URL,
                                  std::nullopt,
                                  std::string(build::kUpdateUrl),
                                  std::string(build::kUpdaterConfig),
                                  {},
                                  std::chrono::seconds(30)};
  return hosts;
}

}  // namespace tl::core
