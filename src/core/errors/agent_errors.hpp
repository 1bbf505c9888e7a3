#pragma once
// The program's fixed failure messages, one constructor each, so that every
// place raising one of them says exactly the same thing. Replacements drop the
// underlying error on purpose: its text would mislead users (an unreadable
// reply, a closed queue) and must not reach them through the chain.

#include "base/failure.hpp"

#include <string>
#include <string_view>

namespace tl::core {

// Replacement: the command socket's reply is not a valid CommandResponse.
Failure invalid_agent_ack_error();
// Replacement: GET "/agent" during JWT sign-in is not a valid AgentDetails.
Failure invalid_agent_validation_response_error();
// Replacement: the agent-code sign-in answer is not a valid AuthResponse.
Failure invalid_authentication_response_error();
// Replacement: keeps only the user text of an HTTP client failure.
Failure http_client_error(const Failure& http_failure);
// Replacement: the LiveKit manager's command queue is closed.
Failure audio_worker_unavailable_error();
// Replacement: the stop command after a saved-session change cannot be handed over.
Failure stop_audio_failed_error();
// Context: the update command cannot set up its updater.
Failure updater_init_error(Failure cause);
// Context over the integer parsing error of a channel choice.
Failure invalid_channel_selection_error(Failure parse_error);
// Replacement: the configuration file cannot be read for the socket link.
Failure unreadable_socket_credentials_error();
// Replacement: the configuration file cannot be parsed for the socket link.
Failure invalid_socket_credentials_error();
// Context over the conversion error of a file name holding a NUL byte.
Failure nul_filename_error(Failure conversion_error);
// The JSON reader's message for a command request naming an unknown command.
Failure command_variant_error(std::string_view received);

}  // namespace tl::core
