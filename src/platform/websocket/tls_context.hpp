#pragma once
// The TLS client context every outgoing connection of the platform layer
// uses: the system trust store plus an optional extra CA file, peer
// verification on. Host-name checks are per connection (verify_host_name).

#include <memory>
#include <optional>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace tl::ws {

// Throws boost::system::system_error when the extra CA file cannot be loaded.
std::shared_ptr<boost::asio::ssl::context> client_tls_context(const std::optional<std::string>& ca_file);

}  // namespace tl::ws
