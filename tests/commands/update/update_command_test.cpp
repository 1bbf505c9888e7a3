// The update command as users run it: copies of the test executable in
// temporary directories, releases signed with minisign, the feed served by
// the fake backend over http and https, refusals set up on the real file
// system and changes made while a download is held.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <poll.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "../../core/update/release_signer.hpp"
#include "core/profile/update_build.hpp"
#include "support/fake_backend.hpp"
#include "support/foreign_lock.hpp"
#include "support/run_process.hpp"

namespace tl::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kTarget(core::build::kTarget);
const std::string kName = "tessaraloom-agent-" + kTarget;
// The test executable without its debugging sections, as a release ships it:
// with them it outgrows the update size limit. Made once per process.
fs::path stripped_agent() {
  static const fs::path copy = [] {
    const fs::path built = fs::path(TL_BINARY_DIR) / "bin" / "tessaraloom-agent-test";
    const fs::path out = fs::temp_directory_path() / ("tl-update-agent-" + std::to_string(::getpid()));
    const std::string cmd = "objcopy --strip-debug '" + built.string() + "' '" + out.string() + "'";
    if (std::system(cmd.c_str()) != 0) return built;
    std::atexit([] {
      std::error_code ec;
      fs::remove(fs::temp_directory_path() / ("tl-update-agent-" + std::to_string(::getpid())), ec);
    });
    return out;
  }();
  return copy;
}
const fs::path kAgent = stripped_agent();
const std::string kChanged = "Executable changed since update inspection; no files were replaced. Run update again";
const std::string kMetadata = "Executable must be executable, without setuid/setgid or group/other write permissions";
const std::string kNotRegular = "Executable must be a regular file, not a symlink or hard-linked file";
const std::string kAncestry =
    "Executable directory ancestry must be owned by this user or root and not writable by other users";
const std::string kOtherSystem = "Signed update is for a different operating system or architecture";
const std::string kMismatch = "Downloaded CLI does not match its signed size and digest; nothing was installed";
const std::string kTooLarge = "CLI update response exceeds its size limit";

bool is_root() { return ::geteuid() == 0; }

std::string fmt_mib(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(n) / 1048576.0);
  return buf;
}

std::string ends_error(const std::string& text) { return "Error: " + text + "\n"; }

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Executables are compared by their bytes, and a mismatch names only the sizes
// and where they first differ: EXPECT_EQ would print both images and work out
// a line diff of them, which for an executable of this size takes more memory
// than the machine has, and the kernel kills the test instead of it failing.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  const auto at = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first - actual.begin();
  return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                       << " were expected, first different at byte " << at;
}

// An installation: <root>/inst/bin/tessaraloom-agent, a copy of the test
// executable.
struct Install {
  fs::path root, inst, bin, exe;
};

struct Release {
  std::string image;
  std::string version;
  std::string manifest;
  std::string signature;
  fs::path file;  // the image on disk, as the feed serves it
};

// A process started without waiting, killed by PID if still running when
// dropped.
class Child {
 public:
  Child(const fs::path& exe, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> argv_text{exe.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void kill_and_reap() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Exit status, or -1 when killed or still running at the limit.
  int wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      struct timespec ts {
        0, 5000000
      };
      ::nanosleep(&ts, nullptr);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// Runs the executable with standard input on a pseudo-terminal, typing
// `typed` at once (a line is delivered when complete; "\x04" ends input).
RunResult run_on_pty(const fs::path& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& typed, const fs::path& scratch) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(master, 0);
  ::grantpt(master);
  ::unlockpt(master);
  std::string slave = ::ptsname(master);
  fs::path out = scratch / "pty.out", err = scratch / "pty.err";
  std::vector<std::string> argv_text{exe.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int s = ::open(slave.c_str(), O_RDWR);
    ::ioctl(s, TIOCSCTTY, 0);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(s, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  (void)!::write(master, typed.data(), typed.size());
  RunResult r;
  auto until = std::chrono::steady_clock::now() + 60s;
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.timed_out = true;
      break;
    }
    char buf[256];
    struct pollfd p {
      master, POLLIN, 0
    };
    if (::poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) (void)!::read(master, buf, sizeof buf);
  }
  ::close(master);
  if (!r.timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

class UpdateCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kAgent)) << kAgent;
    old_ = read_file(kAgent);
    new_ = old_ + "\nrelease 0.2.17\n";
  }

  Install make_install(const std::string& name) {
    Install in;
    in.root = tmp_.path() / name;
    in.inst = in.root / "inst";
    in.bin = in.inst / "bin";
    fs::create_directories(in.bin);
    for (const auto& d : {in.root, in.inst, in.bin}) ::chmod(d.c_str(), 0755);
    in.exe = in.bin / "tessaraloom-agent";
    fs::copy_file(kAgent, in.exe);
    ::chmod(in.exe.c_str(), 0755);
    return in;
  }

  Release make_release(const std::string& image, const std::string& version = "0.2.17") {
    Release r;
    r.image = image;
    r.version = version;
    r.manifest =
        json{
            {"schema", 1}, {"target", kTarget}, {"version", version}, {"sha256", sha256(image)}, {"size", image.size()}}
            .dump();
    r.signature = signer_.sign(r.manifest);
    r.file = tmp_.path() / ("release-" + std::to_string(++serial_));
    write_file(r.file, image);
    return r;
  }

  fs::path make_bundle(const Release& r) {
    fs::path dir = tmp_.path() / ("bundle-" + std::to_string(++serial_));
    fs::create_directories(dir);
    write_file(dir / kName, r.image);
    write_file(dir / (kName + ".json"), r.manifest);
    write_file(dir / (kName + ".json.sig"), r.signature);
    return dir;
  }

  static json feed(const Release& r, json binary = nullptr) {
    if (binary.is_null()) binary = {{"file", r.file.string()}};
    return {
        {"routes",
         json::array({
             {{"method", "GET"},
              {"path", "/cli/latest/" + kTarget + ".json"},
              {"responses", json::array({{{"json", {{"manifest", r.manifest}, {"signature", r.signature}}}}})}},
             {{"method", "GET"}, {"path", "/cli/v" + r.version + "/" + kName}, {"responses", json::array({binary})}},
         })}};
  }

  std::vector<std::string> env(const FakeBackend& server, std::optional<fs::path> ca = std::nullopt) {
    std::vector<std::string> e{"PATH=/usr/bin:/bin", "HOME=" + tmp_.path().string(),
                               "TESSARALOOM_TEST_UPDATE_URL=" + server.base_url(),
                               "TESSARALOOM_TEST_UPDATE_PUBKEY=" + signer_.key_text()};
    if (ca) e.push_back("TESSARALOOM_TEST_CA_FILE=" + ca->string());
    return e;
  }

  RunResult run(const fs::path& exe, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    RunOptions o;
    o.args = args;
    for (const auto& kv : env) {
      auto eq = kv.find('=');
      o.env.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
    o.timeout = 120s;
    return run_process(exe.string(), o);
  }

  // Names beside the executable other than itself and the lock.
  static std::vector<std::string> leftovers(const fs::path& bin) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(bin)) {
      auto n = e.path().filename().string();
      if (n != "tessaraloom-agent" && n != "tessaraloom-agent.update.lock") out.push_back(n);
    }
    return out;
  }

  static std::vector<std::string> backups(const fs::path& bin) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(bin)) {
      auto n = e.path().filename().string();
      if (n.starts_with("tessaraloom-agent.previous.")) out.push_back(n);
    }
    return out;
  }

  static std::string sha256(const std::string& bytes);

  static std::size_t binary_requests(const FakeBackend& server) {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.url.starts_with("/cli/v")) ++n;
    return n;
  }

  bool binary_requested(const FakeBackend& server, std::size_t count = 1) { return binary_requests(server) >= count; }

  void wait_for_binary_requests(const FakeBackend& server, std::size_t count) {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!binary_requested(server, count)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the download never started";
      std::this_thread::sleep_for(10ms);
    }
  }

  TempDir tmp_;
  ReleaseSigner signer_{tmp_.path(), "release"};
  std::string old_, new_;
  int serial_ = 0;
};

std::string UpdateCommandTest::sha256(const std::string& bytes) {
  fs::path p = fs::temp_directory_path() / ("tl-sha-" + std::to_string(::getpid()));
  write_file(p, bytes);
  RunOptions o;
  o.args = {p.string()};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  auto r = run_process("/usr/bin/sha256sum", o);
  fs::remove(p);
  return r.out.substr(0, 64);
}

TEST_F(UpdateCommandTest, PipeWithoutYesIsRefusedBeforeAnyRequest) {
  auto in = make_install("pipe");
  auto rel = make_release(new_);
  FakeBackend server(feed(rel));
  auto r = run(in.exe, {"update"}, env(server));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            ends_error("Updates require confirmation. Use 'update --check' to inspect or 'update --yes' to install "
                       "without a prompt."));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdateCommandTest, CheckVerifiesTheManifestButNeverFetchesTheExecutable) {
  auto in = make_install("check");
  auto rel = make_release(new_);
  FakeBackend server(feed(rel));
  auto r = run(in.exe, {"update", "--check"}, env(server));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Installed: 0.2.16\nLatest signed release: 0.2.17\nTarget: " + kTarget +
                       "\nUpdate available. Run 'tessaraloom-agent update' to install.\n");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, "/cli/latest/" + kTarget + ".json");
  EXPECT_EQ(requests[0].header("user-agent"), "tessaraloom-agent/0.2.16");

  // The executable is verified only when read from a bundle.
  auto expected_json = [&](bool binary_verified) {
    return json{{"current_version", "0.2.16"}, {"latest_version", "0.2.17"}, {"target", kTarget},
                {"update_available", true},    {"manifest_verified", true},  {"binary_verified", binary_verified}};
  };
  auto from_feed = run(in.exe, {"update", "--check", "--json"}, env(server));
  ASSERT_EQ(from_feed.exit_code, 0) << from_feed.err;
  EXPECT_EQ(json::parse(from_feed.out), expected_json(false));
  EXPECT_TRUE(from_feed.out.starts_with("{\n  \"current_version\": \"0.2.16\",\n"));
  EXPECT_FALSE(binary_requested(server));
  auto from_bundle = run(in.exe, {"update", "--check", "--json", "--from", make_bundle(rel).string()}, env(server));
  ASSERT_EQ(from_bundle.exit_code, 0) << from_bundle.err;
  EXPECT_EQ(json::parse(from_bundle.out), expected_json(true));

  // The same over https, trusting the test CA.
  auto tls = make_self_signed_cert(tmp_.path());
  FakeBackend secure(feed(rel), tls);
  auto over_tls = run(in.exe, {"update", "--check", "--json"}, env(secure, tls.cert));
  ASSERT_EQ(over_tls.exit_code, 0) << over_tls.err;
  EXPECT_EQ(json::parse(over_tls.out), expected_json(false));
  EXPECT_TRUE(same_bytes(read_file(in.exe), old_));
}

TEST_F(UpdateCommandTest, YesInstallsKeepingModeBackupAndAPrivateLock) {
  auto in = make_install("yes");
  ::chmod(in.exe.c_str(), 0700);
  auto rel = make_release(new_);
  FakeBackend server(feed(rel));
  auto r = run(in.exe, {"update", "--yes"}, env(server));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto b = backups(in.bin);
  ASSERT_EQ(b.size(), 1u);
  const fs::path backup = in.bin / b[0];
  EXPECT_EQ(r.out, "Installed: 0.2.16\nLatest signed release: 0.2.17\nTarget: " + kTarget +
                       "\nExecutable: " + in.exe.string() + "\nDownload: " + fmt_mib(new_.size()) +
                       " MiB. Running capture will not restart automatically.\n"
                       "Installed 0.2.17. Previous binary: " +
                       backup.string() +
                       "\nYour configuration is unchanged. A running agent keeps its old version until restarted.\n"
                       "For an installed service, run 'tessaraloom-agent restart' when capture can stop; for a "
                       "foreground agent, stop and rerun it.\n");
  EXPECT_EQ(r.err, "Verifying CLI download\u2026\n");
  EXPECT_TRUE(same_bytes(read_file(in.exe), new_));
  EXPECT_TRUE(same_bytes(read_file(backup), old_));
  struct stat st {};
  ASSERT_EQ(::stat(in.exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((in.bin / "tessaraloom-agent.update.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(leftovers(in.bin), b);  // only the backup besides executable and lock
  // The new executable runs and can update itself again.
  auto again = run(in.exe, {"update", "--yes"}, env(server));
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(backups(in.bin).size(), 2u);
}

TEST_F(UpdateCommandTest, NoNewerReleaseChangesNothing) {
  auto in = make_install("same");
  for (const char* version : {"0.2.16", "0.2.15"}) {
    auto rel = make_release(new_, version);
    FakeBackend server(feed(rel));
    auto r = run(in.exe, {"update", "--yes"}, env(server));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Installed: 0.2.16\nLatest signed release: " + std::string(version) + "\nTarget: " + kTarget +
                         "\nNo newer stable CLI release is available. Nothing changed.\n");
    EXPECT_FALSE(binary_requested(server));
  }
  EXPECT_TRUE(same_bytes(read_file(in.exe), old_));
  EXPECT_TRUE(leftovers(in.bin).empty());
}

TEST_F(UpdateCommandTest, PromptOnATerminal) {
  struct Case {
    const char* typed;
    bool installs;
  };
  const Case cases[] = {{"YES\n", true}, {" y \n", true}, {"n\n", false}, {"yes please\n", false}, {"\x04", false}};
  // One release and one server for every answer: each case has its own
  // installation, and counts the downloads it caused itself.
  auto rel = make_release(new_);
  FakeBackend server(feed(rel));
  int n = 0;
  for (const auto& c : cases) {
    auto in = make_install("prompt" + std::to_string(n++));
    const std::size_t downloads = binary_requests(server);
    auto r = run_on_pty(in.exe, {"update"}, env(server), c.typed, in.root);
    ASSERT_FALSE(r.timed_out) << c.typed;
    EXPECT_EQ(r.exit_code, 0) << c.typed << r.err;
    EXPECT_NE(r.out.find("Install this signed release? [y/N] "), std::string::npos) << r.out;
    if (c.installs) {
      EXPECT_TRUE(same_bytes(read_file(in.exe), new_)) << c.typed;
    } else {
      EXPECT_TRUE(ends_with(r.out, "Update cancelled. Nothing changed.\n")) << r.out;
      EXPECT_TRUE(same_bytes(read_file(in.exe), old_)) << c.typed;
      EXPECT_EQ(binary_requests(server), downloads) << c.typed;
      EXPECT_TRUE(leftovers(in.bin).empty());
    }
  }
}

TEST_F(UpdateCommandTest, DownloadFailuresInstallNothing) {
  auto in = make_install("download");
  auto rel = make_release(new_);
  fs::path longer = tmp_.path() / "longer", shorter = tmp_.path() / "shorter", altered = tmp_.path() / "altered";
  write_file(longer, new_ + "tail");
  write_file(shorter, new_.substr(0, new_.size() - 10));
  std::string other = new_;
  other[other.size() / 2] ^= 1;
  write_file(altered, other);
  struct Case {
    const char* name;
    json response;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"404",
       {{"status", 404}},
       "No signed CLI release is available at this update location yet. Use a published signed bundle with 'update "
       "--from DIRECTORY', or the original source-build procedure."},
      {"500", {{"status", 500}}, "CLI update server returned HTTP 500; retry later (nothing was installed)"},
      {"announced length above size", {{"file", longer.string()}}, kTooLarge},
      {"unannounced body above size", {{"file", longer.string()}, {"noLength", true}}, kTooLarge},
      {"short body", {{"file", shorter.string()}}, kMismatch},
      {"wrong digest", {{"file", altered.string()}}, kMismatch},
      {"cut connection", {{"file", rel.file.string()}, {"truncate", true}}, "Could not read HTTP response"},
  };
  for (const auto& c : cases) {
    FakeBackend server(feed(rel, c.response));
    auto r = run(in.exe, {"update", "--yes"}, env(server));
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_TRUE(ends_with(r.err, ends_error(c.error))) << c.name << ": " << r.err;
  }
  EXPECT_TRUE(same_bytes(read_file(in.exe), old_));
  EXPECT_TRUE(leftovers(in.bin).empty());
}

// The same image claiming another machine (e_machine, little-endian here).
std::string patch_machine(std::string image) {
  const auto at = offsetof(Elf64_Ehdr, e_machine);
  const auto current = static_cast<std::uint16_t>(static_cast<unsigned char>(image[at]) |
                                                  (static_cast<unsigned char>(image[at + 1]) << 8));
  const std::uint16_t other = current == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
  image[at] = static_cast<char>(other & 0xFF);
  image[offsetof(Elf64_Ehdr, e_machine) + 1] = static_cast<char>(other >> 8);
  return image;
}

TEST_F(UpdateCommandTest, InstallerRefusalsLeaveTheExecutableAlone) {
  struct Case {
    const char* name;
    std::function<void(const Install&)> setup;
    std::string image;  // empty: the usual new image
    std::string error;  // empty: installs
    bool root_only = false;
  };
  std::unique_ptr<ForeignLock> holder;
  const std::vector<Case> cases = {
      {"mode 0775", [](const Install& i) { ::chmod(i.exe.c_str(), 0775); }, "", kMetadata},
      {"mode 0700 passes", [](const Install& i) { ::chmod(i.exe.c_str(), 0700); }, "", ""},
      {"setuid", [](const Install& i) { ::chmod(i.exe.c_str(), 04755); }, "", kMetadata},
      {"two links", [](const Install& i) { ::link(i.exe.c_str(), (i.bin / "second").c_str()); }, "", kNotRegular},
      {"executable of another user", [](const Install& i) { ASSERT_EQ(::chown(i.exe.c_str(), 4242, 4242), 0); }, "",
       "Executable must be owned by the updating user; use its owner or an administrator for a root-owned "
       "installation",
       true},
      {"directory of another user", [](const Install& i) { ASSERT_EQ(::chown(i.bin.c_str(), 4242, 4242), 0); }, "",
       kAncestry, true},
      {"group-writable ancestor", [](const Install& i) { ::chmod(i.inst.c_str(), 0775); }, "", kAncestry},
      {"directly in a sticky world-writable directory", [](const Install& i) { ::chmod(i.bin.c_str(), 01777); }, "",
       kAncestry, true},
      {"a level below one passes", [](const Install& i) { ::chmod(i.inst.c_str(), 01777); }, "", "", true},
      {"lock left 0644",
       [](const Install& i) {
         int fd = ::open((i.bin / "tessaraloom-agent.update.lock").c_str(), O_CREAT | O_WRONLY, 0644);
         ::fchmod(fd, 0644);
         ::close(fd);
       },
       "", "Update lock must be a private regular file owned by this user; inspect the installation directory"},
      {"lock held elsewhere",
       [&holder](const Install& i) {
         holder = std::make_unique<ForeignLock>(i.bin / "tessaraloom-agent.update.lock", 60000);
       },
       "", "Another update is installing this executable; retry after it finishes"},
      {"not ELF", nullptr, "#!/bin/sh\necho tessaraloom-agent 0.2.17\n", kOtherSystem},
      {"ELF of another machine", nullptr, patch_machine(new_), kOtherSystem},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (c.root_only && !is_root()) continue;
    auto in = make_install("refuse" + std::to_string(n++));
    if (c.setup) c.setup(in);
    const std::string image = c.image.empty() ? new_ : c.image;
    auto rel = make_release(image);
    std::string before = read_file(in.exe);
    FakeBackend server(feed(rel));
    auto r = run(in.exe, {"update", "--yes"}, env(server));
    holder.reset();
    if (c.error.empty()) {
      EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
      EXPECT_TRUE(same_bytes(read_file(in.exe), image)) << c.name;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_TRUE(ends_with(r.err, ends_error(c.error))) << c.name << ": " << r.err;
    EXPECT_TRUE(same_bytes(read_file(in.exe), before)) << c.name;
    for (const auto& name : leftovers(in.bin)) EXPECT_TRUE(name == "second") << c.name << " left " << name;
  }
}

TEST_F(UpdateCommandTest, ChangesDuringTheDownloadStopTheInstallation) {
  struct Case {
    const char* name;
    std::function<void(const Install&)> change;
    std::string error;
    std::function<fs::path(const Install&)> bin_after;  // where the files are afterwards
  };
  const std::vector<Case> cases = {
      {"rewritten",
       [](const Install& i) {
         fs::path tmp = i.bin / "replacement";
         fs::copy_file(kAgent, tmp);
         std::ofstream(tmp, std::ios::app) << "rewritten";
         ::chmod(tmp.c_str(), 0755);
         fs::rename(tmp, i.exe);
       },
       kChanged, nullptr},
      {"symlink swapped in",
       [](const Install& i) {
         fs::rename(i.exe, i.bin / "real");
         fs::create_symlink(i.bin / "real", i.exe);
       },
       kNotRegular, nullptr},
      {"hard-linked", [](const Install& i) { fs::create_hard_link(i.exe, i.bin / "second"); }, kNotRegular, nullptr},
      {"group-writable", [](const Install& i) { ::chmod(i.exe.c_str(), 0775); }, kMetadata, nullptr},
      {"ancestor now a symlink to an empty directory",
       [](const Install& i) {
         fs::rename(i.inst, i.root / "moved");
         fs::create_directory(i.root / "empty");
         fs::create_directory_symlink(i.root / "empty", i.inst);
       },
       "Cannot inspect current executable", [](const Install& i) { return i.root / "moved" / "bin"; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto in = make_install("during" + std::to_string(n++));
    auto rel = make_release(new_);
    fs::path go = in.root / "go";
    FakeBackend server(feed(rel, {{"file", rel.file.string()}, {"waitForFile", go.string()}}));
    RunResult r;
    std::thread updater([&] { r = run(in.exe, {"update", "--yes"}, env(server)); });
    wait_for_binary_requests(server, 1);
    c.change(in);
    write_file(go, "");
    updater.join();
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_TRUE(ends_with(r.err, ends_error(c.error))) << c.name << ": " << r.err;
    fs::path bin = c.bin_after ? c.bin_after(in) : in.bin;
    for (const auto& e : fs::directory_iterator(bin)) {
      auto name = e.path().filename().string();
      EXPECT_FALSE(name.find(".update-") != std::string::npos || name.find(".previous.") != std::string::npos)
          << c.name << " left " << name;
    }
  }
}

TEST_F(UpdateCommandTest, StartedThroughASymlinkReplacesTheRealFile) {
  auto in = make_install("link");
  fs::path links = in.root / "links";
  fs::create_directory(links);
  fs::path link = links / "tessaraloom-agent";
  fs::create_symlink(in.exe, link);
  auto rel = make_release(new_);
  FakeBackend server(feed(rel));
  auto r = run(link, {"update", "--yes"}, env(server));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Executable: " + in.exe.string() + "\n"), std::string::npos) << r.out;
  EXPECT_TRUE(same_bytes(read_file(in.exe), new_));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), in.exe);
}

TEST_F(UpdateCommandTest, TwoUpdatesAtOnceInstallOnce) {
  auto in = make_install("two");
  auto rel = make_release(new_);
  fs::path go = in.root / "go";
  FakeBackend server(feed(rel, {{"file", rel.file.string()}, {"waitForFile", go.string()}}));
  RunResult a, b;
  std::thread first([&] { a = run(in.exe, {"update", "--yes"}, env(server)); });
  std::thread second([&] { b = run(in.exe, {"update", "--yes"}, env(server)); });
  wait_for_binary_requests(server, 2);
  write_file(go, "");
  first.join();
  second.join();
  EXPECT_EQ((a.exit_code == 0) + (b.exit_code == 0), 1) << a.err << b.err;
  const RunResult& refused = a.exit_code == 0 ? b : a;
  EXPECT_TRUE(
      ends_with(refused.err, ends_error("Another update is installing this executable; retry after it finishes")) ||
      ends_with(refused.err, ends_error(kChanged)))
      << refused.err;
  EXPECT_TRUE(same_bytes(read_file(in.exe), new_));
  EXPECT_EQ(backups(in.bin).size(), 1u);
}

// Kills `update --yes` at random moments spread over its run: the name must
// always hold exactly the old or the new executable, which still answers.
TEST_F(UpdateCommandTest, CrashLoopLeavesOldOrNewExecutable) {
  auto in = make_install("crash");
  auto rel = make_release(new_);
  const fs::path bundle = make_bundle(rel);
  FakeBackend server(feed(rel));
  const auto e = env(server);
  const std::vector<std::string> args{"update", "--yes", "--from", bundle.string()};

  // One whole run on a scratch installation measures the span to spread kills over.
  auto scratch = make_install("crash-scratch");
  auto started = std::chrono::steady_clock::now();
  auto full = run(scratch.exe, args, e);
  ASSERT_EQ(full.exit_code, 0) << full.err;
  auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);

  // Round i kills at a random moment of the i-th twelfth of 1.1 runs, so the
  // moments cover the whole run, its end included.
  std::mt19937 rng(std::random_device{}());
  std::uniform_real_distribution<double> within(0.0, 1.0);
  int seen_new = 0;
  for (int i = 0; i < 12; ++i) {
    {
      Child child(in.exe, args, e);
      const double share = (i + within(rng)) / 12.0 * 1.1;
      std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(share * span.count())));
      child.kill_and_reap();
    }
    std::string now = read_file(in.exe);
    ASSERT_TRUE(now == old_ || now == new_) << "round " << i << ": " << now.size() << " bytes";
    seen_new += now == new_;
    auto version = run(in.exe, {"--version"}, e);
    ASSERT_EQ(version.exit_code, 0) << "round " << i;
    EXPECT_EQ(version.out, "tessaraloom-agent 0.2.16\n");
  }
  std::cout << "runs killed after the commit: " << seen_new << " of 12\n";
  auto last = run(in.exe, args, e);
  EXPECT_EQ(last.exit_code, 0) << last.err;
  EXPECT_TRUE(same_bytes(read_file(in.exe), new_));
}

}  // namespace
}  // namespace tl::test
