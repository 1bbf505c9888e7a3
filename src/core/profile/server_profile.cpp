#include "core/profile/server_profile.hpp"

namespace tl::core {

ServerProfile ServerProfile::builtin() {
  const ProfileHosts hosts = profile_hosts();
  ServerProfile p;
  p.code = "qorv-agent";
  p.name = "TessaraLoom Cloud";
  p.api_url = hosts.api_url;
  p.second_api_url = hosts.api_url;
  p.short_name = "TessaraLoom";
  p.site_url = hosts.site_url;
  p.icon_url = p.site_url + "/images/icon.png";
  p.eula_url = p.site_url + "/eula.txt";
  p.privacy_policy_url = p.site_url + "/privacy_policy.txt";
  p.banner_url = p.site_url + "/images/banner.jpg";
  p.server_name = "TessaraLoom Cloud Server";
  p.version = "1.0.0";
  p.timestamp = "2025-06-12T12:12:12.12121212+05:00";
  std::string login = p.site_url + "/sso/auth";
  while (!login.empty() && login.back() == '?') login.pop_back();
  p.sso_login_url = login + "?provider=user&product=desktop-agent";
  p.sign_in_url = p.site_url + "/sso/api/auth";
  return p;
}

}  // namespace tl::core
