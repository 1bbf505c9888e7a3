#include "platform/websocket/tls_context.hpp"

#include <boost/asio/ssl/context.hpp>

#include "platform/os/openssl_library.hpp"

namespace tl::ws {

std::shared_ptr<boost::asio::ssl::context> client_tls_context(const std::optional<std::string>& ca_file) {
  namespace ssl = boost::asio::ssl;
  // Begun before the context below starts OpenSSL in its own way; once
  // begun it stays, so the use may go with this call.
  (void)ProcessLibraries::process().acquire(os::openssl_library());
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  // The system trust store (SSL_CERT_FILE / SSL_CERT_DIR are honoured).
  ctx->set_default_verify_paths();
  if (ca_file) ctx->load_verify_file(*ca_file);
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

}  // namespace tl::ws
