#pragma once
// A private PulseAudio server for one test process (tests/peers/pulse): a
// 440 Hz sine source "tone440" at 48 kHz as the default source, reached by
// PortAudio through ALSA's "pulse" and "default" pcms and the named pcms
// "test_tone" and "test_fifo" (a pipe source fed by a paced writer).
//
// Construct it first thing in the test process, before any PortAudio call
// and before other threads start: it sets HOME, XDG_RUNTIME_DIR and
// ALSA_CONFIG_PATH of the process, which ALSA reads once. Servers and writers
// are killed by PID.

#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace tl::test {

// How many values the player's ramp counts through before it starts again:
// `amplitude` of the 16-bit range, even, at least 2 (1.0: all 65536).
inline int ramp_span(double amplitude) {
  const long span = 2 * std::lround(std::clamp(amplitude, 0.0, 1.0) * 32768);
  return static_cast<int>(std::max(span, 2L));
}

class PulseFixture {
 public:
  PulseFixture();
  ~PulseFixture();
  PulseFixture(const PulseFixture&) = delete;
  PulseFixture& operator=(const PulseFixture&) = delete;

  // Starts the server (again) in the same directories; true once it answers.
  bool start_server();
  // SIGKILL, then waits until the process is gone.
  void kill_server();
  bool running() const { return server_ > 0; }

  // Loads module-pipe-source "pipe_mic" (s16le mono at `rate`) on a fresh FIFO.
  bool load_pipe_source(unsigned rate = 48000);
  // Starts pace_writer.py on the FIFO: a sine of `signal` Hz, or "ramp" (a
  // counter), for `seconds` of wall time. One writer at a time;
  // stop_writer() kills it by PID.
  void start_writer(const std::string& signal, unsigned rate, double seconds, double amplitude = 0.5);
  // Plays `seconds` of a sine of `signal` Hz, or "ramp", at 48 kHz mono into
  // the null sink, paced by the sink's clock; "test_monitor" captures it.
  // The ramp is a counter that climbs by one a sample through the
  // ramp_span(amplitude) values around zero and starts again, so its peak
  // is `amplitude` and a reader can find every sample lost on the way.
  // Ends with its audio; stop_writer() kills it by PID. `latency_ms` asks
  // the server for that playback latency (0: pacat's own, about 2 s): the
  // null sink then renders, and its monitor delivers, in blocks that small,
  // as a microphone would.
  bool start_player(const std::string& signal, double seconds, double amplitude = 0.5, unsigned latency_ms = 0);
  void stop_writer();

  const std::string& dir() const { return dir_; }
  std::string fifo() const { return dir_ + "/mic.fifo"; }

 private:
  bool run_tool(const std::string& exe, const std::vector<std::string>& args);

  std::string dir_;
  pid_t server_ = -1;
  pid_t writer_ = -1;
};

}  // namespace tl::test
