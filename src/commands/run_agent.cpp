#include "commands/run_agent.hpp"

#include <boost/asio/this_coro.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "audio/room_client_connector.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "commands/print_out.hpp"
#include "core/http/http_client.hpp"
#include "core/profile/server_profile.hpp"
#include "daemon/agent.hpp"
#include "platform/async/race.hpp"
#include "platform/async/signal_stream.hpp"
#include "platform/audio_io/port_audio_host.hpp"

namespace tl::commands {

namespace asio = boost::asio;

namespace {

// True for either signal; a stream that ends counts as delivered.
asio::awaitable<void> first_signal(async::SignalStream& interrupt, async::SignalStream& terminate) {
  (void)co_await async::race(interrupt.recv(), terminate.recv());
}

}  // namespace

std::shared_ptr<audio::RoomClientConnector> agent_room_connector(const std::vector<std::string>& ice_local_addresses) {
  return std::make_shared<audio::RoomClientConnector>(ice_local_addresses);
}

asio::awaitable<Result<>> run_agent(core::ConfigManager config, std::filesystem::path home) {
  // Everything the daemon creates (sockets between bind and chmod, the lock,
  // logs) is for this user only.
  ::umask(077);
  auto ex = co_await asio::this_coro::executor;
  auto interrupt = async::SignalStream::listen(ex, SIGINT);
  if (!interrupt) co_return fail(std::move(interrupt.error()));
  auto terminate = async::SignalStream::listen(ex, SIGTERM);
  if (!terminate) co_return fail(std::move(terminate.error()));

  // The daemon's uses of the process's libraries, held for its whole life:
  // its HTTP clients and its audio host come and go under them. GStreamer and
  // the WebRTC log sink are taken by the room connector's warm-up thread and
  // held by its runtime: GStreamer's first initialisation may scan every
  // plugin, which must hold up neither the start nor a stop. A library that
  // cannot begin here fails where it is used, as it would without these.
  const auto curl = core::use_curl();
  const auto port_audio = audio_io::use_port_audio();

  const core::ProfileHosts hosts = core::profile_hosts();
  daemon::SocketClientSettings socket_client;
  socket_client.ca_file = hosts.ca_file;
  auto rooms = agent_room_connector(hosts.ice_local_addresses);
  // The agent's live state: made here once, passed down to all that reads it.
  daemon::AgentSetup setup{std::make_shared<core::LiveAgentState>(),
                           std::move(config),
                           home / ".tessaraloom",
                           core::api_base_url() + "/socket.io/",
                           rooms,
                           audio_io::make_port_audio_host(),
                           std::move(socket_client),
                           {},
                           {}};
  daemon::Agent agent(std::move(setup));
  auto started = co_await agent.start();
  if (!started) co_return started;
  // Only for an agent that runs: a start that fails has no use for it. From
  // here on, in the background: the first event does not wait for it.
  rooms->keep_runtime_warm();

  if (::isatty(STDOUT_FILENO)) {
    if (auto shown = print_out("Agent running in foreground. Press Ctrl+C to stop.\n"); !shown)
      log::warn(log::target::cli, "{}", shown.error().message());
  } else {
    log::info(log::target::cli, "Agent running as a system service. Logs managed by service manager.");
  }
  co_await first_signal(*interrupt, *terminate);

  auto stopped = co_await agent.stop();
  if (!stopped) co_return stopped;
  co_return print_out("Agent stopped.\n");
}

}  // namespace tl::commands
