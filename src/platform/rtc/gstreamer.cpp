#include "platform/rtc/gstreamer.hpp"

#include "platform/os/openssl_library.hpp"
#include "platform/rtc/gst_internal.hpp"

namespace tl::rtc {

namespace {

Result<> initialise() {
  GError* err = nullptr;
  if (gst_init_check(nullptr, nullptr, &err)) return {};
  return fail(gerror_failure("GStreamer failed to initialise", err));
}

}  // namespace

const LibraryDriver& gstreamer_library() {
  // Never destroyed, like the set that refers to it.
  // GStreamer's DTLS elements use OpenSSL on its streaming threads.
  static const auto* driver =
      new LibraryDriver{Library::gstreamer, "GStreamer", &initialise, {}, {&os::openssl_library()}};
  return *driver;
}

Result<LibraryUse> use_gstreamer() { return ProcessLibraries::process().acquire(gstreamer_library()); }

}  // namespace tl::rtc
