#include "core/update/update_install.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "core/update/release_manifest.hpp"
#include "core/update/update_digest.hpp"
#include "platform/os/atomic_replace.hpp"
#include "platform/os/dir_file.hpp"
#include "platform/os/random_uuid.hpp"

namespace fs = std::filesystem;

namespace tl::core {
namespace {
constexpr std::size_t kChunk = 64 * 1024;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::span<const std::byte> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Opens with close-on-exec, no-follow and non-blocking added.
Result<os::UniqueFd> open_install_file_at(int dir, std::string_view name, int flags, mode_t mode) {
  auto fd = os::open_at(dir, name, flags, mode);
  if (!fd) return fail(Failure::context("Cannot open installation file", fd.error()));
  return std::move(*fd);
}

Result<> rename_install_file(int dir, std::string_view from, std::string_view to) {
  if (auto ec = os::rename_at(dir, from, to)) return fail(Failure::context("Cannot rename installation file", ec));
  return {};
}

// A file this run created beside the executable; removed again unless
// consumed by the commit.
class StagedFile {
 public:
  StagedFile(const InstallTarget& target, std::string name, os::UniqueFd fd)
      : target_(target), name_(std::move(name)), fd_(std::move(fd)) {}
  StagedFile(StagedFile&&) = default;
  ~StagedFile() { remove(); }

  const std::string& name() const { return name_; }
  int fd() const { return fd_.get(); }
  void consume() { consumed_ = true; }

  Result<> verify_unchanged() const {
    auto again = os::open_at(target_.dir.get(), name_, O_RDONLY);
    auto now = again ? os::stat_fd(again->get()) : std::unexpected(again.error());
    auto held = os::stat_fd(fd_.get());
    if (!now || !held || !same_file(*now, *held)) return fail("Staging file changed; no files were replaced");
    return {};
  }

 private:
  void remove() {
    if (consumed_ || !fd_.valid()) return;
    consumed_ = true;
    auto fail_with = [&](const std::string& why) {
      log::warn(log::target::update_install, "Cannot clean up update staging file {}: {}",
                (target_.directory / name_).string(), why);
    };
    if (auto ok = verify_unchanged(); !ok) {
      fail_with(ok.error().message());
    } else if (auto ec = os::unlink_at(target_.dir.get(), name_)) {
      fail_with(Failure::context("Cannot remove staging file", ec).full());
    }
    fd_.reset();
  }

  const InstallTarget& target_;
  std::string name_;
  os::UniqueFd fd_;
  bool consumed_ = false;
};

Result<StagedFile> create_staging_file(const InstallTarget& target, std::string name) {
  auto fd = open_install_file_at(target.dir.get(), name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return std::unexpected(fd.error());
  return StagedFile(target, std::move(name), std::move(*fd));
}

class UpdateLock {
 public:
  UpdateLock(const InstallTarget& target, std::string name, os::UniqueFd fd)
      : target_(target), name_(std::move(name)), fd_(std::move(fd)) {}
  UpdateLock(UpdateLock&&) = default;
  ~UpdateLock() { release(); }

  Result<> verify() const {
    auto again = os::open_at(target_.dir.get(), name_, O_RDONLY);
    auto now = again ? os::stat_fd(again->get()) : std::unexpected(again.error());
    auto held = os::stat_fd(fd_.get());
    if (!now || !held || !S_ISREG(now->st_mode) || now->st_nlink != 1 || !same_file(*now, *held))
      return fail("Update lock changed; no files were replaced");
    return {};
  }

  // The lock file itself stays for later updates.
  void release() {
    if (!fd_.valid()) return;
    if (::flock(fd_.get(), LOCK_UN) != 0)
      log::warn(log::target::update_install, "Could not explicitly release update lock: {}", std::strerror(errno));
    fd_.reset();
  }

 private:
  const InstallTarget& target_;
  std::string name_;
  os::UniqueFd fd_;
};

Result<UpdateLock> take_update_lock(const InstallTarget& target) {
  std::string name = target.name + ".update.lock";
  auto fd = open_install_file_at(target.dir.get(), name, O_RDWR | O_CREAT, 0600);
  if (!fd) return std::unexpected(fd.error());
  auto st = os::stat_fd(fd->get());
  if (!st || !S_ISREG(st->st_mode) || st->st_nlink != 1 || (st->st_mode & 07777) != 0600 || st->st_uid != ::geteuid())
    return fail("Update lock must be a private regular file owned by this user; inspect the installation directory");
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail("Another update is installing this executable; retry after it finishes");
    return fail(Failure::context("Cannot acquire update lock", std::error_code(errno, std::generic_category())));
  }
  UpdateLock lock(target, std::move(name), std::move(*fd));
  if (auto ok = lock.verify(); !ok) return std::unexpected(ok.error());
  return lock;
}

Result<std::string> digest_of_open_executable(int dir, std::string_view name, const struct stat& expected) {
  auto fd = open_executable_checked(dir, name);
  if (!fd) return std::unexpected(fd.error());
  auto st = os::stat_fd(fd->get());
  if (!st || !same_file(*st, expected)) return fail("");
  return read_current_executable(fd->get());
}

bool has_prefix_components(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

struct ElfIdent {
  unsigned char cls = 0, data = 0;
  std::uint16_t machine = 0, type = 0;
};

std::optional<ElfIdent> elf_ident(std::string_view header) {
  if (header.size() < sizeof(Elf32_Ehdr) || std::memcmp(header.data(), ELFMAG, SELFMAG) != 0) return std::nullopt;
  ElfIdent id;
  id.cls = static_cast<unsigned char>(header[EI_CLASS]);
  id.data = static_cast<unsigned char>(header[EI_DATA]);
  if (id.data != ELFDATA2LSB && id.data != ELFDATA2MSB) return std::nullopt;
  // e_type and e_machine sit at the same offsets in both classes.
  auto u16 = [&](std::size_t at) {
    auto a = static_cast<std::uint16_t>(static_cast<unsigned char>(header[at]));
    auto b = static_cast<std::uint16_t>(static_cast<unsigned char>(header[at + 1]));
    return id.data == ELFDATA2LSB ? static_cast<std::uint16_t>(a | (b << 8)) : static_cast<std::uint16_t>((a << 8) | b);
  };
  id.type = u16(offsetof(Elf32_Ehdr, e_type));
  id.machine = u16(offsetof(Elf32_Ehdr, e_machine));
  return id;
}

}  // namespace

Result<fs::path> locate_running_executable() {
  std::array<char, 4096> buf{};
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return fail("Cannot locate this CLI executable");
  fs::path path(std::string(buf.data(), static_cast<std::size_t>(n)));
  struct stat running {};
  if (::stat("/proc/self/exe", &running) != 0) return fail("Cannot locate this CLI executable");
  auto named = os::stat_path(path);
  if (!named || !S_ISREG(named->st_mode) || !same_file(*named, running))
    return fail("Cannot locate this CLI executable");
  return path;
}

Result<> refuse_package_managed_path(const fs::path& path) {
  static const char* const kPrefixes[] = {"/usr/bin", "/bin", "/opt/homebrew/Cellar", "/usr/local/Cellar",
                                          "/nix/store"};
  for (const char* prefix : kPrefixes) {
    if (has_prefix_components(path, prefix))
      return fail("This executable is in a package-managed location; update it using its package manager");
  }
  return {};
}

Result<> check_executable_metadata(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    return fail("Executable must be a regular file, not a symlink or hard-linked file");
  if (st.st_uid != ::geteuid())
    return fail(
        "Executable must be owned by the updating user; use its owner or an administrator for a root-owned "
        "installation");
  if ((st.st_mode & (S_ISUID | S_ISGID | S_IWGRP | S_IWOTH)) != 0 || (st.st_mode & 0111) == 0)
    return fail("Executable must be executable, without setuid/setgid or group/other write permissions");
  if (st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > kUpdateExecutableLimit)
    return fail("Executable size must be between 1 byte and 256 MiB");
  return {};
}

Result<os::UniqueFd> open_executable_checked(int dir, std::string_view name) {
  auto fd = open_install_file_at(dir, name, O_RDONLY, 0);
  if (!fd) return std::unexpected(fd.error());
  auto st = os::stat_fd(fd->get());
  if (!st) return fail(Failure::context("Cannot inspect current executable", st.error()));
  if (auto ok = check_executable_metadata(*st); !ok) return std::unexpected(ok.error());
  return std::move(*fd);
}

Result<std::string> read_current_executable(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0)
    return fail(Failure::context("Cannot read current executable", std::error_code(errno, std::generic_category())));
  Sha256 hash;
  std::vector<std::byte> buf(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    auto n = os::read_some(fd, buf);
    if (!n) return fail(Failure::context("Cannot read current executable", n.error()));
    if (*n == 0) break;
    total += *n;
    if (total > kUpdateExecutableLimit) return fail("Executable exceeds the 256 MiB update limit");
    hash.update({reinterpret_cast<const char*>(buf.data()), *n});
  }
  if (total == 0) return fail("Current executable is empty");
  return hash.hex();
}

Result<InstallTarget> inspect_current_executable(const fs::path& path) {
  if (auto ok = refuse_package_managed_path(path); !ok) return std::unexpected(ok.error());
  auto st = os::stat_path(path);
  if (!st) return fail(Failure::context("Cannot inspect current executable", st.error()));
  if (auto ok = check_executable_metadata(*st); !ok) return std::unexpected(ok.error());
  if (!path.has_filename()) return fail("Executable path has no filename");
  std::string name = path.filename().string();
  fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  fs::path directory = fs::canonical(parent, ec);
  if (ec) return fail(Failure::context("Cannot resolve executable directory", ec));
  if (auto ok = refuse_package_managed_path(directory / name); !ok) return std::unexpected(ok.error());

  const uid_t me = ::geteuid();
  for (fs::path d = directory;; d = d.parent_path()) {
    auto ds = os::stat_path(d);
    if (!ds) return fail(Failure::context("Cannot inspect executable directory ancestry", ds.error()));
    bool owner_ok = ds->st_uid == me || ds->st_uid == 0;
    bool writable_by_others = (ds->st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // A shared directory like /tmp may lie above the installation; files in
    // it cannot be renamed or removed by others thanks to the sticky bit.
    bool sticky_root_ancestor = d != directory && ds->st_uid == 0 && (ds->st_mode & S_ISVTX) != 0;
    if (!S_ISDIR(ds->st_mode) || !owner_ok || (writable_by_others && !sticky_root_ancestor))
      return fail("Executable directory ancestry must be owned by this user or root and not writable by other users");
    if (d == d.root_path() || !d.has_relative_path()) break;
  }

  auto dir = os::open_directory(directory);
  if (!dir) return fail(Failure::context("Cannot open executable directory", dir.error()));
  auto fd = open_executable_checked(dir->get(), name);
  if (!fd) return std::unexpected(fd.error());
  auto now = os::stat_fd(fd->get());
  if (!now || !same_file(*now, *st)) return fail("Executable changed during inspection; retry update");
  return InstallTarget{std::move(directory), std::move(*dir), std::move(name)};
}

Result<> check_image_runs_here(std::string_view image) {
  constexpr std::string_view kDifferent = "Signed update is for a different operating system or architecture";
  char header[sizeof(Elf64_Ehdr)] = {};
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Cannot locate this CLI executable");
  ssize_t n = ::pread(fd, header, sizeof header, 0);
  ::close(fd);
  auto self = n > 0 ? elf_ident({header, static_cast<std::size_t>(n)}) : std::nullopt;
  if (!self) return fail("Cannot locate this CLI executable");
  auto other = elf_ident(image.substr(0, sizeof(Elf64_Ehdr)));
  if (!other || other->cls != self->cls || other->data != self->data || other->machine != self->machine ||
      (other->type != ET_EXEC && other->type != ET_DYN))
    return fail(std::string(kDifferent));
  return {};
}

// The running executable, still the file inspected first, copied into the
// reserved backup.
Result<> copy_to_backup(int dir, const std::string& name, const struct stat& original, int backup_fd) {
  auto fd = open_executable_checked(dir, name);
  if (!fd) return std::unexpected(fd.error());
  auto st = os::stat_fd(fd->get());
  if (!st || !same_file(*st, original))
    return fail("Executable changed while preparing update; no files were replaced");
  std::vector<std::byte> buf(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    auto n = os::read_some(fd->get(), buf);
    if (!n) return fail(Failure::context("Cannot read current executable", n.error()));
    if (*n == 0) return {};
    total += *n;
    if (total > kUpdateExecutableLimit)
      return fail("Current executable grew while preparing backup; no files were replaced");
    if (auto ec = os::write_all(backup_fd, std::span(buf.data(), *n)))
      return fail(Failure::context("Cannot write previous executable; current executable is unchanged", ec));
  }
}

Result<fs::path> install_update(const fs::path& path, std::string_view image, std::string_view identity_digest) {
  if (identity_digest.empty()) return fail("Missing original executable identity");
  if (image.empty() || image.size() > kUpdateExecutableLimit)
    return fail("Verified executable must contain between 1 byte and 256 MiB");
  if (!is_lower_hex_digest(identity_digest))
    return fail("Expected current executable digest must be lowercase SHA-256");

  auto target = inspect_current_executable(path);
  if (!target) return std::unexpected(target.error());
  const int dir = target->dir.get();
  const std::string& name = target->name;

  auto lock = take_update_lock(*target);
  if (!lock) return std::unexpected(lock.error());

  struct stat original {};
  {
    auto fd = open_executable_checked(dir, name);
    if (!fd) return std::unexpected(fd.error());
    auto st = os::stat_fd(fd->get());
    if (!st) return fail(Failure::context("Cannot inspect current executable", st.error()));
    original = *st;
    auto digest = read_current_executable(fd->get());
    if (!digest) return std::unexpected(digest.error());
    if (*digest != identity_digest)
      return fail("Executable changed since update inspection; no files were replaced. Run update again");
  }
  if (auto ok = check_image_runs_here(image); !ok) return std::unexpected(ok.error());
  const mode_t mode = original.st_mode & 0777;

  auto staged = create_staging_file(*target, name + ".update-" + os::random_uuid_hex());
  if (!staged) return std::unexpected(staged.error());
  if (auto ec = os::write_all(staged->fd(), as_bytes(image)))
    return fail(Failure::context("Cannot write staged executable; current executable is unchanged", ec));
  if (::fchmod(staged->fd(), mode) != 0)
    return fail(Failure::context("Cannot write staged executable; current executable is unchanged",
                                 std::error_code(errno, std::generic_category())));
  if (auto ec = os::sync_to_storage(staged->fd()))
    return fail(Failure::context("Cannot sync staged executable; current executable is unchanged", ec));

  const std::string backup_name = name + ".previous." + os::random_uuid_hex();
  auto backup = create_staging_file(*target, backup_name);
  if (!backup)
    return fail(
        Failure::context("Cannot reserve unique backup " + backup_name +
                             "; current executable is unchanged. Inspect the installation directory before retrying",
                         backup.error()));
  if (auto ok = copy_to_backup(dir, name, original, backup->fd()); !ok) return std::unexpected(ok.error());
  if (::fchmod(backup->fd(), mode) != 0 || os::sync_to_storage(backup->fd()))
    return fail("Cannot sync previous executable; current executable is unchanged");
  if (auto ec = os::sync_to_storage(dir))
    return fail(Failure::context("Cannot sync backup directory; current executable is unchanged", ec));

  {
    auto digest = digest_of_open_executable(dir, name, original);
    if (!digest || *digest != identity_digest)
      return fail("Executable changed while making backup; no files were replaced");
  }
  if (auto ok = lock->verify(); !ok) return std::unexpected(ok.error());
  {
    auto digest = digest_of_open_executable(dir, name, original);
    if (!digest || *digest != identity_digest)
      return fail("Executable changed while preparing update; no files were replaced. Run update again");
  }
  if (auto ok = staged->verify_unchanged(); !ok) return std::unexpected(ok.error());
  if (auto ok = backup->verify_unchanged(); !ok) return std::unexpected(ok.error());

  if (auto ok = rename_install_file(dir, staged->name(), name); !ok)
    return fail(Failure::context("Cannot commit executable replacement; current executable is unchanged", ok.error()));
  staged->consume();
  backup->consume();
  const fs::path backup_path = target->directory / backup_name;
  if (auto ec = os::sync_to_storage(dir))
    return fail(
        Failure::context("Update committed, but syncing the installation directory failed; crash durability is "
                         "uncertain. Previous executable is at " +
                             backup_path.string() + ". Restart the agent to use the installed version",
                         ec));
  lock->release();
  return backup_path;
}

}  // namespace tl::core
