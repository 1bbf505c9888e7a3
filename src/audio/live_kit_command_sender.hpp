#pragma once
// The channel into the LiveKit manager thread: unbounded, so a sender never
// waits. A spawned task keeps its own Sender clone rather than a reference to
// the controller it came from.

#include "audio/live_kit_command.hpp"
#include "platform/async/queue.hpp"

namespace tl::audio {

using LiveKitCommandQueue = async::Queue<LiveKitCommand>;
using LiveKitCommandSender = LiveKitCommandQueue::Sender;
using LiveKitCommandReceiver = LiveKitCommandQueue::Receiver;

}  // namespace tl::audio
