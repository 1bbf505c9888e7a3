#pragma once
// Upper bounds on what we accept from outside: peers, servers and files.
// Kept together so that the memory a hostile or corrupt input can cost is
// read off one place.

#include <cstddef>

namespace tl::limits {

// config.json: the largest real file is a few kilobytes; anything near this
// size is damage, and reading it would cost every later command its memory.
inline constexpr std::size_t config_file_bytes = std::size_t{16} << 20;

// Nesting of arrays and objects in one JSON document from outside: the
// strict record reader's limit, and the Socket.IO packets'. Every later
// walk over an accepted document recurses at most this deep.
inline constexpr std::size_t json_depth = 128;

// Values in one JSON document read by the strict record reader. A parsed
// value costs about 128 bytes, so a document of single-digit numbers could
// otherwise cost sixty times its own size.
inline constexpr std::size_t json_values = std::size_t{1} << 20;

// Values (and object keys) one Socket.IO event may hold as it is parsed:
// a parsed value costs 16 to about 100 bytes, so a message of tiny values
// ([0,0,...], [{},{},...]) would cost 15 to 60 times its size. Past this,
// only the members the event's reader names are kept.
inline constexpr std::size_t socketio_event_values = 10000;

// One signalling message: the server ends a connection on a message over
// 2 MiB; accept a little more.
inline constexpr std::size_t signal_message_bytes = std::size_t{4} << 20;

// Signalling messages received and not yet handled, in number and in the
// memory their parsed form takes (several times their size on the wire). A
// room's real traffic during a join is a few dozen messages.
inline constexpr std::size_t signal_backlog_messages = 2000;
inline constexpr std::size_t signal_backlog_bytes = std::size_t{32} << 20;

// Participant infos an unread ParticipantUpdate may grow to while later
// updates fold into it; past that a new one is queued. A flood of the same
// participants folds into a few infos; one of new participants each time
// would otherwise make every fold rewrite, and every weighing reread, one
// ever longer update.
inline constexpr std::size_t signal_folded_infos = 1000;

// Unread messages (or events) from which on a new update folds into an
// unread one it supersedes. A reader that keeps up sees every update as the
// server sent it, each step of a participant's state raising its events;
// only a reader left this far behind sees just the newest state.
inline constexpr std::size_t signal_fold_backlog = 64;

// The region list of /settings/regions: a few hundred bytes in practice.
inline constexpr std::size_t region_settings_bytes = std::size_t{1} << 20;

}  // namespace tl::limits
