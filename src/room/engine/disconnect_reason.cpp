#include "room/engine/disconnect_reason.hpp"

#include <array>

namespace tl::engine {

namespace {
constexpr std::array<std::string_view, 17> kReasons = {
    "UnknownReason",  "ClientInitiated", "DuplicateIdentity", "ServerShutdown",    "ParticipantRemoved",
    "RoomDeleted",    "StateMismatch",   "JoinFailure",       "Migration",         "SignalClose",
    "RoomClosed",     "UserUnavailable", "UserRejected",      "SipTrunkFailure",   "ConnectionTimeout",
    "MediaFailure",   "AgentError"};
constexpr std::array<std::string_view, 3> kActions = {"Disconnect", "Resume", "Reconnect"};
}  // namespace

std::string_view name(DisconnectReason reason) {
  auto i = static_cast<std::int32_t>(reason);
  return i >= 0 && i < std::int32_t(kReasons.size()) ? kReasons[std::size_t(i)] : "UnknownReason";
}

std::string_view name(LeaveAction action) {
  auto i = static_cast<std::int32_t>(action);
  return i >= 0 && i < std::int32_t(kActions.size()) ? kActions[std::size_t(i)] : "Disconnect";
}

DisconnectReason disconnect_reason_from(std::int32_t value) {
  return value >= 0 && value < std::int32_t(kReasons.size()) ? static_cast<DisconnectReason>(value)
                                                              : DisconnectReason::UnknownReason;
}

LeaveAction leave_action_from(std::int32_t value) {
  return value >= 0 && value <= 2 ? static_cast<LeaveAction>(value) : LeaveAction::Disconnect;
}

Recovery recovery_for(LeaveAction action) {
  switch (action) {
    case LeaveAction::Resume: return Recovery::Resume;
    case LeaveAction::Reconnect: return Recovery::Restart;
    default: return Recovery::Disconnect;
  }
}

}  // namespace tl::engine
