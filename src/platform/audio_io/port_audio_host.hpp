#pragma once
// AudioHost over PortAudio v19 (ALSA on Linux). What PortAudio lacks is made
// up here; docs/audio-io.md lists each gap and its handling.
//
// Threading: PortAudio is not thread-safe, so every call into it, from every
// host and stream of the process, is made under one process-wide lock. Data
// callbacks run on PortAudio's stream thread. Error callbacks run on the
// host's watchdog thread, which the host joins when it is destroyed; streams
// keep their host alive.

#include <chrono>
#include <memory>

#include "base/process_libraries.hpp"
#include "platform/audio_io/audio_host.hpp"

namespace tl::audio_io {

// PortAudio reports neither stream errors nor a vanished device: a stream
// that delivered nothing for max(`min_silence`, `periods` buffer periods), or
// that went inactive, is reported through its error callback once and
// aborted. Before its first buffer a stream has `first_data` instead: a
// sound server on a loaded machine takes longer than that to start a
// recording. The watchdog looks every `poll`.
struct WatchdogTiming {
  std::chrono::milliseconds min_silence{500};
  unsigned periods = 3;
  std::chrono::milliseconds first_data{2000};
  std::chrono::milliseconds poll{50};
};

// A use of PortAudio's process-wide state. Each host holds one; the library
// ends (Pa_Terminate) with the last use, and the next begins it afresh.
Result<LibraryUse> use_port_audio();

// Starts PortAudio on first use. Set the environment the ALSA configuration
// reads (ALSA_CONFIG_PATH, XDG_RUNTIME_DIR) before the first host is used.
std::shared_ptr<AudioHost> make_port_audio_host(WatchdogTiming timing = {});

}  // namespace tl::audio_io
