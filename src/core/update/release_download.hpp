#pragma once
// Getting release files: from the update feed over HTTP, or from a bundle
// directory the user downloaded. Every read is bounded by a byte limit
// enforced while the bytes arrive.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/failure.hpp"
#include "core/http/http_client.hpp"
#include "core/update/release_manifest.hpp"

namespace tl::core {

inline constexpr std::chrono::milliseconds kUpdateMetadataTimeout{15000};
inline constexpr std::chrono::milliseconds kUpdateDownloadTimeout{300000};

// The feed: the updater's own HTTP client and the feed's origin.
struct UpdateFeed {
  HttpClientHandle client;
  std::string base_url;
};

// The name of the release executable for a target, in the feed and bundles.
std::string release_file_name(std::string_view target);

// GET with a time limit and a byte limit; the body's bytes unchanged.
boost::asio::awaitable<Result<std::string>> fetch_update_bytes(HttpClientHandle client, std::string url,
                                                               std::chrono::milliseconds timeout, std::uint64_t limit);

// One file of a bundle directory: a regular file (a final symbolic link is
// refused), at most `limit` bytes.
Result<std::string> read_signed_bundle_file(const std::filesystem::path& path, std::uint64_t limit);

// The executable the manifest describes, from the bundle when one is given,
// else from the feed; its size and digest must match the manifest.
boost::asio::awaitable<Result<std::string>> fetch_release_binary(
    ReleaseManifest manifest, std::optional<std::filesystem::path> bundle, UpdateFeed feed,
    std::chrono::milliseconds timeout = kUpdateDownloadTimeout);

}  // namespace tl::core
