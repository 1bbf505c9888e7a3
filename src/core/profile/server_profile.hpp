#pragma once
// The one backend this agent talks to. Its two hosts are settings of the
// build (the deployment the agent is made for); nothing at run time changes
// them in the shipped executable.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tl::core {

struct ServerProfile {
  std::string code;
  std::string name;
  std::string api_url;
  std::string second_api_url;
  std::string short_name;
  std::string icon_url;
  std::string site_url;
  std::string eula_url;
  std::string privacy_policy_url;
  std::string banner_url;
  std::string server_name;
  std::string version;
  std::string timestamp;
  std::string sso_login_url;
  std::string sign_in_url;

  // Built from constants at every call; never fails.
  static ServerProfile builtin();

  bool operator==(const ServerProfile&) const = default;
};

// The deployment's hosts: base URLs without path or trailing "/". Provided
// by the executable: the shipped one compiles the build settings in, the test
// executable may take them from its environment.
struct ProfileHosts {
  std::string api_url;
  std::string site_url;
  // A CA bundle to trust instead of the system store; never set when shipped.
  std::optional<std::string> ca_file;
  // Origin of the signed update feed.
  std::string update_url;
  // The embedded updater configuration (JSON); its plugins -> updater ->
  // pubkey is the release verification key.
  std::string updater_config;
  // The local addresses WebRTC's ICE may use for the agent's rooms; empty
  // (always when shipped): every interface but loopback.
  std::vector<std::string> ice_local_addresses;
  // How long a sign-in request may go without a byte moving before it ends;
  // the test executable may shorten it to try a backend that never answers.
  std::chrono::seconds sign_in_stall{30};
};

// Read at every call.
ProfileHosts profile_hosts();

}  // namespace tl::core
