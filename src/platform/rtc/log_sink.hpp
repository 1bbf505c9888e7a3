#pragma once
// Routes GStreamer's own debug log (WebRTC, ICE, DTLS, SCTP) to one sink.

#include <functional>
#include <string>
#include <string_view>

namespace tl::rtc {

enum class LogSeverity : int { Verbose = 0, Info = 1, Warning = 2, Error = 3 };

using LogSinkFn = std::function<void(std::string_view message, LogSeverity severity)>;

// Installs the sink once per process; later calls change nothing and return false,
// as does a process whose GStreamer cannot start.
// GStreamer's default console output is switched off.
bool install_log_sink(LogSinkFn sink);

// The message with the credentials of TURN URIs ("turn://user:pass@host")
// replaced: GStreamer prints the URIs it is given.
std::string redact_credentials(std::string_view message);

// verbose: let GStreamer produce its messages (costly); otherwise only errors
// are produced, so an idle log costs nothing.
void set_log_verbose(bool verbose);

}  // namespace tl::rtc
