#include "platform/os/openssl_library.hpp"

#include <openssl/crypto.h>

namespace tl::os {

namespace {

// By default OpenSSL cleans up in an exit handler, freeing what it keeps for
// each thread that used it while GStreamer's streaming threads (the DTLS
// handshakes run on them) still live in GLib's thread pool: one that ends
// afterwards frees its state a second time, and what the others keep is
// lost. Begun this way before any other use, OpenSSL leaves its state to
// the end of the process.
Result<> begin_openssl() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) return fail("OpenSSL failed to initialise");
  return {};
}

}  // namespace

const LibraryDriver& openssl_library() {
  // Never ended: its cleanup is what must not run while other threads do.
  static const auto* driver = new LibraryDriver{Library::openssl, "OpenSSL", &begin_openssl, {}, {}};
  return *driver;
}

}  // namespace tl::os
