#pragma once
// OpenSSL as one of the process's libraries (docs/process-libraries.md):
// begun before anything else of the process uses it, which GStreamer's
// and libcurl's drivers and the WebSocket layer's TLS context ensure.

#include "base/process_libraries.hpp"

namespace tl::os {

const LibraryDriver& openssl_library();

}  // namespace tl::os
