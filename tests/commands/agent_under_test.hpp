#pragma once
// What the front-end command tests share: the test executable they drive and
// the fake backend's route entries, and the routes of an agent on the road.

#include <nlohmann/json.hpp>

#include <string>

namespace tl::test {

inline const std::string kAgentUnderTest = std::string(TL_BINARY_DIR) + "/bin/tessaraloom-agent-test";

inline nlohmann::json route(std::string method, std::string path, nlohmann::json responses) {
  return {{"method", std::move(method)}, {"path", std::move(path)}, {"responses", std::move(responses)}};
}

// A signed-in agent whose audio is enabled in channel "ch-1", handed
// "test-token" for the room at `sfu_url`.
inline nlohmann::json road_routes(const std::string& sfu_url) {
  using nlohmann::json;
  json agent = {{"id", "agent-1"},
                {"tenant", {{"id", "t1"}, {"name", "T"}}},
                {"isAudioEnabled", true},
                {"isMuted", false},
                {"avChannel", {{"id", "ch-1"}, {"name", "Main"}}}};
  json token = {{"accessToken", "test-token"}, {"livekitUrl", sfu_url}};
  return json{{"routes", json::array({route("GET", "/agent", json::array({json{{"json", agent}}})),
                                      route("GET", "/avs", json::array({json{{"json", json::array()}}})),
                                      route("POST", "/agent/session-token", json::array({json{{"json", token}}}))})}};
}

}  // namespace tl::test
