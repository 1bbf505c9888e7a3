#include "support/pulse_fixture.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/run_process.hpp"

extern char** environ;

namespace tl::test {
namespace {

namespace fs = std::filesystem;

std::string peers_dir() { return std::string(TL_SOURCE_DIR) + "/tests/peers/pulse"; }

// Waits for a process that is not our child (the server daemonises) to end.
void wait_gone(pid_t pid, int timeout_ms) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;  // already gone
  pollfd p{fd, POLLIN, 0};
  poll(&p, 1, timeout_ms);
  close(fd);
}

}  // namespace

PulseFixture::PulseFixture() {
  std::string templ = (fs::temp_directory_path() / "tl-pulse-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  fs::create_directories(dir_ + "/home");
  fs::create_directories(dir_ + "/run");
  fs::permissions(dir_ + "/run", fs::perms::owner_all, fs::perm_options::replace);
  {
    std::ofstream conf(dir_ + "/asound.conf");
    conf << "</usr/share/alsa/alsa.conf>\n"
         << "pcm.test_tone { type pulse; device \"tone440\" }\n"
         << "pcm.test_fifo { type pulse; device \"pipe_mic\" }\n";
  }
  setenv("HOME", (dir_ + "/home").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
  setenv("ALSA_CONFIG_PATH", (dir_ + "/asound.conf").c_str(), 1);
  if (!start_server()) throw std::runtime_error("pulseaudio did not start; see " + dir_ + "/pulse.log");
}

PulseFixture::~PulseFixture() {
  stop_writer();
  kill_server();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

bool PulseFixture::run_tool(const std::string& exe, const std::vector<std::string>& args) {
  RunOptions o;
  o.args = args;
  o.env = {{"HOME", dir_ + "/home"}, {"XDG_RUNTIME_DIR", dir_ + "/run"}, {"PATH", "/usr/bin:/bin"}};
  o.timeout = std::chrono::seconds(15);
  RunResult r = run_process(exe, o);
  return !r.timed_out && r.exit_code == 0;
}

bool PulseFixture::start_server() {
  // --daemonize=yes returns once the server is ready to serve.
  bool ok = run_tool("/usr/bin/pulseaudio", {"-n", "-F", peers_dir() + "/tone.pa", "--daemonize=yes", "--disable-shm=yes",
                                             "--exit-idle-time=-1", "--log-target=file:" + dir_ + "/pulse.log"});
  if (!ok) return false;
  std::ifstream pid_file(dir_ + "/run/pulse/pid");
  pid_t pid = -1;
  pid_file >> pid;
  server_ = pid;
  return pid > 0;
}

void PulseFixture::kill_server() {
  if (server_ <= 0) return;
  kill(server_, SIGKILL);
  wait_gone(server_, 5000);
  server_ = -1;
}

bool PulseFixture::load_pipe_source(unsigned rate) {
  std::error_code ec;
  fs::remove(fifo(), ec);  // the module makes the FIFO and refuses an existing path
  return run_tool("/usr/bin/pactl", {"load-module", "module-pipe-source", "source_name=pipe_mic",
                                     "file=" + fifo(), "format=s16le", "rate=" + std::to_string(rate),
                                     "channels=1"});
}

void PulseFixture::start_writer(const std::string& signal, unsigned rate, double seconds, double amplitude) {
  stop_writer();
  std::vector<std::string> args{"python3", peers_dir() + "/pace_writer.py", fifo(), signal,
                                std::to_string(rate), std::to_string(seconds), std::to_string(amplitude)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start pace_writer.py");
  }
  writer_ = pid;
}

void PulseFixture::stop_writer() {
  if (writer_ <= 0) return;
  kill(writer_, SIGKILL);
  int status = 0;
  waitpid(writer_, &status, 0);
  writer_ = -1;
}

}  // namespace tl::test
