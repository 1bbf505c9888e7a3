#include "commands/run_update.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "base/utf8.hpp"
#include "base/version.hpp"
#include "core/profile/server_profile.hpp"
#include "core/profile/update_build.hpp"
#include "core/update/installed_version.hpp"
#include "core/update/release_download.hpp"
#include "core/update/release_manifest.hpp"
#include "core/update/semver.hpp"
#include "core/update/update_install.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace tl::commands {
namespace {

using core::ReleaseManifest;

void write_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string installed_version() { return std::string(kProjectVersion); }

// The running executable's path and content digest, taken before anything
// is fetched; the installation later insists on both.
struct ExecutableIdentity {
  fs::path path;
  std::string digest;
};

Result<ExecutableIdentity> take_identity(const fs::path& path) {
  auto target = core::inspect_current_executable(path);
  if (!target) return std::unexpected(target.error());
  auto fd = core::open_executable_checked(target->dir.get(), target->name);
  if (!fd) return std::unexpected(fd.error());
  auto digest = core::read_current_executable(fd->get());
  if (!digest) return std::unexpected(digest.error());
  if (auto ok = core::check_installed_version(path, "tessaraloom-agent " + installed_version()); !ok)
    return std::unexpected(ok.error());
  return ExecutableIdentity{path, std::move(*digest)};
}

Result<std::string> embedded_verification_key() {
  const std::string config = core::profile_hosts().updater_config;
  nlohmann::json parsed = nlohmann::json::parse(config, nullptr, false);
  if (parsed.is_discarded()) return fail("Invalid embedded updater configuration");
  const nlohmann::json* key = &parsed;
  for (const char* step : {"plugins", "updater", "pubkey"}) {
    if (!key->is_object() || !key->contains(step)) return fail("Missing embedded update verification key");
    key = &(*key)[step];
  }
  if (!key->is_string()) return fail("Missing embedded update verification key");
  return key->get<std::string>();
}

struct SignedTexts {
  std::string manifest;
  std::string signature;
};

Result<SignedTexts> read_bundle_texts(const fs::path& directory) {
  const std::string base = core::release_file_name(core::build::kTarget) + ".json";
  auto manifest = core::read_signed_bundle_file(directory / base, core::kUpdateMetadataLimit);
  if (!manifest) return std::unexpected(manifest.error());
  auto signature = core::read_signed_bundle_file(directory / (base + ".sig"), core::kUpdateMetadataLimit);
  if (!signature) return std::unexpected(signature.error());
  if (!utf8::valid(*signature)) return fail("Invalid bundle signature text");
  return SignedTexts{std::move(*manifest), std::move(*signature)};
}

Result<bool> newer_than_installed(const ReleaseManifest& manifest) {
  auto installed = core::SemVer::parse(installed_version());
  if (!installed) return fail("Invalid installed CLI version");
  auto latest = core::SemVer::parse(manifest.version);
  if (!latest) return fail("Invalid signed CLI version");
  return core::compare_precedence(*latest, *installed) > 0;
}

std::string check_result_json(const ReleaseManifest& manifest, bool update_available, bool binary_verified) {
  nlohmann::ordered_json out;
  out["current_version"] = installed_version();
  out["latest_version"] = manifest.version;
  out["target"] = manifest.target;
  out["update_available"] = update_available;
  out["manifest_verified"] = true;
  out["binary_verified"] = binary_verified;
  return out.dump(2) + "\n";
}

Result<bool> confirm_update_install() {
  static constexpr std::string_view kPrompt = "Install this signed release? [y/N] ";
  if (std::fwrite(kPrompt.data(), 1, kPrompt.size(), stdout) != kPrompt.size())
    return fail("Cannot write update prompt");
  if (std::fflush(stdout) != 0) return fail("Cannot show update prompt");
  std::string answer;
  bool newline = false;
  while (answer.size() < 32) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Cannot read update confirmation");
    }
    if (n == 0) break;
    if (c == '\n') {
      newline = true;
      break;
    }
    answer += c;
  }
  if (!utf8::valid(answer)) return fail("Cannot read update confirmation");
  if (!newline && answer.size() >= 32) return false;
  std::string_view t = answer;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  std::string lower(t);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "y" || lower == "yes";
}

std::string install_report(const ReleaseManifest& manifest, const fs::path& backup) {
  return "Installed " + manifest.version + ". Previous binary: " + backup.string() +
         "\n"
         "Your configuration is unchanged. A running agent keeps its old version until restarted.\n"
         "For an installed service, run 'tessaraloom-agent restart' when capture can stop; for a foreground agent, "
         "stop and rerun it.\n";
}

// The manifest and its signature, from the offline bundle or the update feed.
asio::awaitable<Result<SignedTexts>> read_signed_texts(const core::UpdateOptions& options, core::UpdateFeed& feed) {
  if (options.from) co_return read_bundle_texts(*options.from);
  std::string url = core::join_url(feed.base_url, "cli/latest/" + std::string(core::build::kTarget) + ".json");
  auto fetch =
      core::fetch_update_bytes(feed.client, std::move(url), core::kUpdateMetadataTimeout, core::kUpdateMetadataLimit);
  Result<std::string> body = co_await std::move(fetch);
  if (!body) co_return std::unexpected(body.error());
  auto envelope = core::UpdateEnvelope::parse(*body);
  if (!envelope) co_return std::unexpected(envelope.error());
  co_return SignedTexts{std::move(envelope->manifest), std::move(envelope->signature)};
}

}  // namespace

asio::awaitable<Result<>> run_update(core::UpdateOptions given) {
  // Taken out of the parameter at once: GCC 12 may destroy a coroutine's
  // by-value parameter a second time.
  const core::UpdateOptions options(std::move(given));
  if (!options.check && !options.yes && ::isatty(STDIN_FILENO) == 0)
    co_return fail(
        "Updates require confirmation. Use 'update --check' to inspect or 'update --yes' to install without a prompt.");

  auto path = core::locate_running_executable();
  if (!path) co_return std::unexpected(path.error());
  std::optional<ExecutableIdentity> identity;
  if (!options.check) {
    auto taken = take_identity(*path);
    if (!taken) co_return std::unexpected(taken.error());
    identity = std::move(*taken);
  }

  auto client = core::HttpClient::create({"tessaraloom-agent/" + installed_version()});
  if (!client) co_return fail(Failure::context("Cannot initialize CLI updater", client.error()));
  core::UpdateFeed feed{*client, core::profile_hosts().update_url};
  auto key_text = embedded_verification_key();
  if (!key_text) co_return std::unexpected(key_text.error());

  auto read = read_signed_texts(options, feed);
  Result<SignedTexts> texts = co_await std::move(read);
  if (!texts) co_return std::unexpected(texts.error());
  auto manifest = core::verify_signed_manifest(texts->manifest, texts->signature, *key_text, core::build::kTarget);
  if (!manifest) co_return std::unexpected(manifest.error());

  std::optional<std::string> image;
  if (options.from) {
    auto fetch = core::fetch_release_binary(*manifest, options.from, feed);
    Result<std::string> bytes = co_await std::move(fetch);
    if (!bytes) co_return std::unexpected(bytes.error());
    image = std::move(*bytes);
  }

  auto newer = newer_than_installed(*manifest);
  if (!newer) co_return std::unexpected(newer.error());
  if (options.json) {
    write_out(check_result_json(*manifest, *newer, image.has_value()));
    co_return Result<>{};
  }
  write_out("Installed: " + installed_version() + "\nLatest signed release: " + manifest->version +
            "\nTarget: " + manifest->target + "\n");
  if (!*newer) {
    write_out("No newer stable CLI release is available. Nothing changed.\n");
    co_return Result<>{};
  }
  if (options.check) {
    write_out("Update available. Run 'tessaraloom-agent update' to install.\n");
    co_return Result<>{};
  }
  write_out("Executable: " + path->string() +
            "\nDownload: " + fmt::format("{:.1f}", static_cast<double>(manifest->size) / 1048576.0) +
            " MiB. Running capture will not restart automatically.\n");
  if (!options.yes) {
    auto yes = confirm_update_install();
    if (!yes) co_return std::unexpected(yes.error());
    if (!*yes) {
      write_out("Update cancelled. Nothing changed.\n");
      co_return Result<>{};
    }
  }
  print_err("Verifying CLI download\u2026\n");
  if (!image) {
    std::optional<fs::path> no_bundle;
    auto fetch = core::fetch_release_binary(*manifest, std::move(no_bundle), feed);
    Result<std::string> bytes = co_await std::move(fetch);
    if (!bytes) co_return std::unexpected(bytes.error());
    image = std::move(*bytes);
  }
  auto backup = core::install_update(identity->path, *image, identity->digest);
  if (!backup) co_return std::unexpected(backup.error());
  write_out(install_report(*manifest, *backup));
  co_return Result<>{};
}

}  // namespace tl::commands
