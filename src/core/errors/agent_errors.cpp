#include "core/errors/agent_errors.hpp"

namespace tl::core {

Failure invalid_agent_ack_error() { return Failure("Invalid agent acknowledgment; restart the agent after upgrading"); }

Failure invalid_agent_validation_response_error() { return Failure("Invalid agent validation response"); }

Failure invalid_authentication_response_error() { return Failure("Invalid authentication response"); }

Failure http_client_error(const Failure& http_failure) {
  return Failure(http_failure.message()).with_kind(http_failure.kind(), http_failure.http_status());
}

Failure audio_worker_unavailable_error() { return Failure("Audio worker is unavailable; restart the agent"); }

Failure stop_audio_failed_error() { return Failure("Could not stop audio after saved authentication changed"); }

Failure updater_init_error(Failure cause) {
  return Failure::context("Cannot initialize CLI updater", std::move(cause));
}

Failure invalid_channel_selection_error(Failure parse_error) {
  return Failure::context("Invalid channel selection; enter a number from the list", std::move(parse_error));
}

Failure unreadable_socket_credentials_error() { return Failure("Cannot read saved socket credentials; sign in again"); }

Failure invalid_socket_credentials_error() { return Failure("Saved socket credentials are invalid; sign in again"); }

Failure nul_filename_error(Failure conversion_error) {
  return Failure::context("Filename contains a NUL byte", std::move(conversion_error));
}

Failure command_variant_error(std::string_view received) {
  std::string m = "unknown variant `";
  m += received;
  m += "`, expected `SetAudioDevice`";
  return Failure(std::move(m));
}

}  // namespace tl::core
