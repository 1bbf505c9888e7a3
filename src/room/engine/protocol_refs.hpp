#pragma once
// Protocol records carried by engine events, shared rather than copied: the
// engine moves them along and never looks inside.

#include <memory>

#include "livekit_models.pb.h"
#include "livekit_rtc.pb.h"
#include "platform/signal/data_track.hpp"

namespace tl::engine {

template <class T>
using Proto = std::shared_ptr<const T>;

}  // namespace tl::engine
