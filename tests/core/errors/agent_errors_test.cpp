#include "core/errors/agent_errors.hpp"

#include <gtest/gtest.h>

namespace tl::core {
namespace {

TEST(AgentErrors, ReplacementsCarryNoCause) {
  const std::pair<Failure, const char*> cases[] = {
      {invalid_agent_ack_error(), "Invalid agent acknowledgment; restart the agent after upgrading"},
      {invalid_agent_validation_response_error(), "Invalid agent validation response"},
      {invalid_authentication_response_error(), "Invalid authentication response"},
      {audio_worker_unavailable_error(), "Audio worker is unavailable; restart the agent"},
      {stop_audio_failed_error(), "Could not stop audio after saved authentication changed"},
      {unreadable_socket_credentials_error(), "Cannot read saved socket credentials; sign in again"},
      {invalid_socket_credentials_error(), "Saved socket credentials are invalid; sign in again"},
      // Only the user text of the HTTP failure survives, never its cause.
      {http_client_error(Failure::context("HTTP request timed out", std::string("secret detail"))),
       "HTTP request timed out"},
      {command_variant_error("Reboot"), "unknown variant `Reboot`, expected `SetAudioDevice`"},
  };
  for (const auto& [f, text] : cases) {
    EXPECT_EQ(f.message(), text);
    EXPECT_EQ(f.full(), text);
  }
}

TEST(AgentErrors, ContextsKeepTheirCauseInTheFullFormOnly) {
  Failure f = invalid_channel_selection_error(Failure("invalid digit found in string"));
  EXPECT_EQ(f.message(), "Invalid channel selection; enter a number from the list");
  EXPECT_EQ(f.full(), "Invalid channel selection; enter a number from the list: invalid digit found in string");
  EXPECT_EQ(updater_init_error(Failure("x")).full(), "Cannot initialize CLI updater: x");
  EXPECT_EQ(nul_filename_error(Failure("nul byte found")).message(), "Filename contains a NUL byte");
}

}  // namespace
}  // namespace tl::core
