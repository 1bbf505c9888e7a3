#include "platform/rtc/log_sink.hpp"

#include <atomic>
#include <mutex>
#include <string>

#include "platform/rtc/gst_internal.hpp"
#include "platform/rtc/gstreamer.hpp"

namespace tl::rtc {

namespace {

std::mutex g_sink_mutex;
// Installed once, never freed; read from GStreamer's threads without the lock.
std::atomic<LogSinkFn*> g_sink{nullptr};

void forward(GstDebugCategory* category, GstDebugLevel level, const gchar* file, const gchar* function, gint line,
             GObject* object, GstDebugMessage* message, gpointer) {
  LogSinkFn* sink = g_sink.load(std::memory_order_acquire);
  if (!sink) return;
  const gchar* text = gst_debug_message_get(message);
  LogSeverity sev = level <= GST_LEVEL_ERROR     ? LogSeverity::Error
                    : level <= GST_LEVEL_WARNING ? LogSeverity::Warning
                    : level <= GST_LEVEL_INFO    ? LogSeverity::Info
                                                 : LogSeverity::Verbose;
  std::string line_text = std::string(gst_debug_category_get_name(category)) + " " + (text ? text : "");
  (*sink)(redact_credentials(line_text), sev);
}

}  // namespace

std::string redact_credentials(std::string_view message) {
  std::string out(message);
  for (std::string_view scheme : {"turn://", "turns://"}) {
    std::size_t pos = 0;
    while ((pos = out.find(scheme, pos)) != std::string::npos) {
      std::size_t start = pos + scheme.size();
      std::size_t end = start;
      while (end < out.size() && out[end] != '@' && out[end] != ' ' && out[end] != '"' && out[end] != '\n') ++end;
      if (end < out.size() && out[end] == '@') out.replace(start, end - start, "<redacted>");
      pos = start;
    }
  }
  return out;
}

bool install_log_sink(LogSinkFn sink) {
  std::lock_guard lock(g_sink_mutex);
  if (g_sink.load(std::memory_order_relaxed)) return false;
  auto gstreamer = use_gstreamer();
  if (!gstreamer) return false;
  g_sink.store(new LogSinkFn(std::move(sink)), std::memory_order_release);
  gst_debug_remove_log_function(gst_debug_log_default);
  gst_debug_add_log_function(forward, nullptr, nullptr);
  set_log_verbose(false);
  return true;
}

void set_log_verbose(bool verbose) {
  auto gstreamer = use_gstreamer();
  if (!gstreamer) return;
  // Per-packet warnings about running time before latency is configured
  // would flood the log; they say nothing about the connection.
  gst_debug_set_default_threshold(verbose ? GST_LEVEL_INFO : GST_LEVEL_ERROR);
  gst_debug_set_threshold_for_name("rtpsession", GST_LEVEL_ERROR);
}

}  // namespace tl::rtc
