#include "room/engine/disconnect_reason.hpp"

#include "platform/signal/leave_names.hpp"

namespace tl::engine {

using signal::kDisconnectReasonNames;
using signal::kLeaveActionNames;

std::string_view name(DisconnectReason reason) {
  return signal::known_name(kDisconnectReasonNames, static_cast<std::int32_t>(reason)).value_or("UnknownReason");
}

std::string_view name(LeaveAction action) {
  return signal::known_name(kLeaveActionNames, static_cast<std::int32_t>(action)).value_or("Disconnect");
}

DisconnectReason disconnect_reason_from(std::int32_t value) {
  return signal::known_name(kDisconnectReasonNames, value) ? static_cast<DisconnectReason>(value)
                                                           : DisconnectReason::UnknownReason;
}

LeaveAction leave_action_from(std::int32_t value) {
  return signal::known_name(kLeaveActionNames, value) ? static_cast<LeaveAction>(value) : LeaveAction::Disconnect;
}

Recovery recovery_for(LeaveAction action) {
  switch (action) {
    case LeaveAction::Resume: return Recovery::Resume;
    case LeaveAction::Reconnect: return Recovery::Restart;
    default: return Recovery::Disconnect;
  }
}

}  // namespace tl::engine
