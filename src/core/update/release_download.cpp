#include "core/update/release_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/update/update_digest.hpp"
#include "platform/async/race.hpp"
#include "platform/os/dir_file.hpp"
#include "platform/os/path_check.hpp"
#include "platform/os/unique_fd.hpp"

namespace asio = boost::asio;

namespace tl::core {

std::string release_file_name(std::string_view target) { return "tessaraloom-agent-" + std::string(target); }

asio::awaitable<Result<std::string>> fetch_update_bytes(HttpClientHandle given_client, std::string given_url,
                                                        std::chrono::milliseconds timeout, std::uint64_t limit) {
  // Taken out of the parameters at once: GCC 12 may destroy a coroutine's
  // by-value parameters a second time.
  HttpClientHandle client(std::move(given_client));
  std::string url(std::move(given_url));
  std::optional<std::vector<std::string>> no_query;
  std::optional<std::string> no_body;
  std::optional<HttpHeaders> no_headers;
  auto request = send_http_request(HttpMethod::get, std::move(url), std::move(no_query), std::move(no_body),
                                   std::move(no_headers), std::move(client), limit);
  auto bounded = async::with_timeout(timeout, std::move(request));
  auto outcome = co_await std::move(bounded);
  if (!outcome) co_return fail(Failure("HTTP request timed out").with_kind(FailureKind::timed_out));
  Result<HttpResponse> response = std::move(*outcome);
  if (!response) co_return std::unexpected(response.error());
  const int status = response->status();
  if (status == 404)
    co_return fail(
        "No signed CLI release is available at this update location yet. Use a published signed bundle with 'update "
        "--from DIRECTORY', or the original source-build procedure.");
  if (status < 200 || status > 299)
    co_return fail("CLI update server returned HTTP " + std::to_string(status) +
                   "; retry later (nothing was installed)");
  auto bytes = std::move(*response).read_bytes();
  if (!bytes) {
    if (bytes.error().is(FailureKind::too_large))
      co_return fail(Failure("CLI update response exceeds its size limit").with_kind(FailureKind::too_large));
    co_return std::unexpected(bytes.error());
  }
  co_return std::move(*bytes);
}

Result<std::string> read_signed_bundle_file(const std::filesystem::path& path, std::uint64_t limit) {
  if (os::has_nul(path)) return fail("Cannot open signed bundle file; use regular files without symlinks");
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fail("Cannot open signed bundle file; use regular files without symlinks");
  auto st = os::stat_fd(fd.get());
  if (!st) return fail("Cannot read signed bundle file; download all three matching release assets");
  if (!S_ISREG(st->st_mode)) return fail("Signed bundle entries must be regular files, not symlinks");
  if (static_cast<std::uint64_t>(st->st_size) > limit) return fail("Signed bundle file exceeds its size limit");
  std::string out;
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto n = os::read_some(fd.get(), buf);
    if (!n) return fail(Failure::context("Cannot read signed bundle file", n.error()));
    if (*n == 0) break;
    // The file may grow after its status was read; never hold more than
    // the limit plus the byte that proves it was passed.
    if (out.size() + *n > limit) return fail("Signed bundle file exceeds its size limit");
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

namespace {

Result<std::string> match_manifest(Result<std::string> bytes, const ReleaseManifest& manifest) {
  if (!bytes) return bytes;
  if (bytes->size() != manifest.size || sha256_hex(*bytes) != manifest.sha256)
    return fail("Downloaded CLI does not match its signed size and digest; nothing was installed");
  return bytes;
}

}  // namespace

asio::awaitable<Result<std::string>> fetch_release_binary(ReleaseManifest given_manifest,
                                                          std::optional<std::filesystem::path> given_bundle,
                                                          UpdateFeed given_feed, std::chrono::milliseconds timeout) {
  ReleaseManifest manifest(std::move(given_manifest));
  std::optional<std::filesystem::path> bundle(std::move(given_bundle));
  UpdateFeed feed(std::move(given_feed));
  const std::string name = release_file_name(manifest.target);
  if (bundle) co_return match_manifest(read_signed_bundle_file(*bundle / name, manifest.size), manifest);
  std::string url = join_url(feed.base_url, "cli/v" + manifest.version + "/" + name);
  auto fetch = fetch_update_bytes(std::move(feed.client), std::move(url), timeout, manifest.size);
  Result<std::string> bytes = co_await std::move(fetch);
  co_return match_manifest(std::move(bytes), manifest);
}

}  // namespace tl::core
