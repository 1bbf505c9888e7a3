#pragma once
// `run` of the test executable (or of another build's, `exe`) for the
// benchmarks: a home signed in as "tok-A" on channel "ch-1", the API and its
// Engine at `api_url`.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "support/agent_home.hpp"
#include "support/background_process.hpp"

namespace tl::bench {

inline std::unique_ptr<tl::test::BackgroundProcess> start_signed_in_run(const std::string& exe,
                                                                        const std::filesystem::path& home,
                                                                        const std::string& api_url) {
  nlohmann::json state = {{"session_token", "tok-A"},
                          {"session_expire_at", 0},
                          {"session_authenticated_at", 1},
                          {"is_session_valid", true},
                          {"av_channel_id", "ch-1"}};
  tl::test::write_agent_config(home, state);
  tl::test::BackgroundOptions o;
  o.args = {exe, "run"};
  o.env = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"TESSARALOOM_TEST_API_URL", api_url}};
  return std::make_unique<tl::test::BackgroundProcess>(o);
}

}  // namespace tl::bench
