#pragma once
// Every log target of the agent, in one place: filters and readers of the log
// match these names, so a module logs under one name wherever its files are.

#include <string_view>

namespace tl::log::target {

inline constexpr std::string_view async = "async";
inline constexpr std::string_view libwebrtc = "libwebrtc";
inline constexpr std::string_view room = "livekit::room";
inline constexpr std::string_view data_stream = "livekit::room::data_stream";
inline constexpr std::string_view e2ee_manager = "livekit::room::e2ee::manager";
inline constexpr std::string_view participant = "livekit::room::participant";
inline constexpr std::string_view local_participant = "livekit::room::participant::local_participant";
inline constexpr std::string_view remote_participant = "livekit::room::participant::remote_participant";
inline constexpr std::string_view rtc_engine = "livekit::rtc_engine";
inline constexpr std::string_view dc_sender = "livekit::rtc_engine::dc_sender";
inline constexpr std::string_view lk_runtime = "livekit::rtc_engine::lk_runtime";
inline constexpr std::string_view peer_transport = "livekit::rtc_engine::peer_transport";
inline constexpr std::string_view rtc_events = "livekit::rtc_engine::rtc_events";
inline constexpr std::string_view rtc_session = "livekit::rtc_engine::rtc_session";
inline constexpr std::string_view ttl_map = "livekit::utils::ttl_map";
inline constexpr std::string_view rpc_server = "livekit_rpc::server";
inline constexpr std::string_view signaling = "livekit_signaling";
inline constexpr std::string_view region_url_provider = "livekit_signaling::region_url_provider";
inline constexpr std::string_view socketio = "socketio";
inline constexpr std::string_view core_audio_capture = "src_core::managers::audio_capture";
inline constexpr std::string_view core_livekit = "src_core::managers::livekit";
inline constexpr std::string_view core_sound_check = "src_core::managers::sound_check";
inline constexpr std::string_view stream_events = "src_core::managers::stream_events";
inline constexpr std::string_view http_client = "src_core::services::http_client";
inline constexpr std::string_view agent = "tessaraloom_cli_agent::agent";
inline constexpr std::string_view auth = "tessaraloom_cli_agent::auth";
inline constexpr std::string_view cli = "tessaraloom_cli_agent::cli";
inline constexpr std::string_view cli_types = "tessaraloom_cli_agent::cli::types";
inline constexpr std::string_view command_server = "tessaraloom_cli_agent::command_server";
inline constexpr std::string_view config = "tessaraloom_cli_agent::config";
inline constexpr std::string_view daemon_lock = "tessaraloom_cli_agent::daemon_lock";
inline constexpr std::string_view ipc = "tessaraloom_cli_agent::ipc";
inline constexpr std::string_view audio_manager = "tessaraloom_cli_agent::managers::audio";
inline constexpr std::string_view av_manager = "tessaraloom_cli_agent::managers::av";
inline constexpr std::string_view livekit_manager = "tessaraloom_cli_agent::managers::livekit";
inline constexpr std::string_view socket_events = "tessaraloom_cli_agent::managers::socket_events";
inline constexpr std::string_view socket_io = "tessaraloom_cli_agent::managers::socket_io";
inline constexpr std::string_view status_server = "tessaraloom_cli_agent::status_server";
inline constexpr std::string_view update_install = "tessaraloom_cli_agent::update_install";

}  // namespace tl::log::target
