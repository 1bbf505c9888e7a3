#pragma once
// Protocol values that travel in engine events: why a participant was
// disconnected, and what a server's leave asks the client to do.

#include <cstdint>
#include <string_view>

namespace tl::engine {

enum class DisconnectReason : std::int32_t {
  UnknownReason = 0,
  ClientInitiated = 1,
  DuplicateIdentity = 2,
  ServerShutdown = 3,
  ParticipantRemoved = 4,
  RoomDeleted = 5,
  StateMismatch = 6,
  JoinFailure = 7,
  Migration = 8,
  SignalClose = 9,
  RoomClosed = 10,
  UserUnavailable = 11,
  UserRejected = 12,
  SipTrunkFailure = 13,
  ConnectionTimeout = 14,
  MediaFailure = 15,
  AgentError = 16,
};

enum class LeaveAction : std::int32_t { Disconnect = 0, Resume = 1, Reconnect = 2 };

// Names as logs print them.
std::string_view name(DisconnectReason reason);
std::string_view name(LeaveAction action);

// Protocol numbers outside the known range read as the default (0), as the
// protocol asks of a receiver.
DisconnectReason disconnect_reason_from(std::int32_t value);
LeaveAction leave_action_from(std::int32_t value);

// What a close asks of the engine: only Reconnect asks for a full restart.
enum class Recovery { Disconnect, Resume, Restart };
Recovery recovery_for(LeaveAction action);

}  // namespace tl::engine
