#pragma once
// GStreamer as a process library (base/process_libraries.hpp): everything in
// this layer runs on it, and whoever calls GStreamer directly holds a use.
// It cannot be initialised again after gst_deinit, so once begun it stays
// until the process exits.

#include "base/failure.hpp"
#include "base/process_libraries.hpp"

namespace tl::rtc {

const LibraryDriver& gstreamer_library();

// A use of the process's GStreamer, initialising it on the first.
Result<LibraryUse> use_gstreamer();

}  // namespace tl::rtc
