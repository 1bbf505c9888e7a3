#pragma once
// What the front-end command tests share: the test executable they drive and
// the fake backend's route entries.

#include <nlohmann/json.hpp>

#include <string>

namespace tl::test {

inline const std::string kAgentUnderTest = std::string(TL_BINARY_DIR) + "/bin/tessaraloom-agent-test";

inline nlohmann::json route(std::string method, std::string path, nlohmann::json responses) {
  return {{"method", std::move(method)}, {"path", std::move(path)}, {"responses", std::move(responses)}};
}

}  // namespace tl::test
