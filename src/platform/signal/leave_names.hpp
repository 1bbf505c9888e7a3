#pragma once
// Names of the two enumerations a server's leave carries: why a participant
// was disconnected, and what the client should do next. Indexed by protocol
// number; callers choose how to print a number outside the table.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tl::signal {

inline constexpr std::array<std::string_view, 17> kDisconnectReasonNames = {
    "UnknownReason", "ClientInitiated", "DuplicateIdentity", "ServerShutdown", "ParticipantRemoved", "RoomDeleted",
    "StateMismatch", "JoinFailure",     "Migration",         "SignalClose",    "RoomClosed",         "UserUnavailable",
    "UserRejected",  "SipTrunkFailure", "ConnectionTimeout", "MediaFailure",   "AgentError"};

inline constexpr std::array<std::string_view, 3> kLeaveActionNames = {"Disconnect", "Resume", "Reconnect"};

// The name of a known protocol number, none for one outside the table.
template <std::size_t N>
constexpr std::optional<std::string_view> known_name(const std::array<std::string_view, N>& names, std::int32_t value) {
  if (value < 0 || static_cast<std::size_t>(value) >= N) return std::nullopt;
  return names[static_cast<std::size_t>(value)];
}

}  // namespace tl::signal
