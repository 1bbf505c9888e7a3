#include "support/pulse_fixture.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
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

// Waits for the server to end and reaps it: the fixture makes this process
// a subreaper, so the daemonised server becomes our child. Unreaped, it would
// stay a zombie under a container's init and a new server would find its
// PID alive ("Daemon already running").
void wait_gone(pid_t pid, int timeout_ms) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, timeout_ms);
    close(fd);
  }
  int status = 0;
  waitpid(pid, &status, WNOHANG);
}

}  // namespace

PulseFixture::PulseFixture() {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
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
         << "pcm.test_fifo { type pulse; device \"pipe_mic\" }\n"
         << "pcm.test_monitor { type pulse; device \"null_out.monitor\" }\n";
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
  bool ok =
      run_tool("/usr/bin/pulseaudio", {"-n", "-F", peers_dir() + "/tone.pa", "--daemonize=yes", "--disable-shm=yes",
                                       // A test process that dies before its destructor runs leaves no
                                       // server behind for long.
                                       "--exit-idle-time=30", "--log-target=file:" + dir_ + "/pulse.log"});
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
  std::error_code ec;
  fs::remove(dir_ + "/run/pulse/pid", ec);
}

bool PulseFixture::load_pipe_source(unsigned rate) {
  std::error_code ec;
  fs::remove(fifo(), ec);  // the module makes the FIFO and refuses an existing path
  return run_tool("/usr/bin/pactl", {"load-module", "module-pipe-source", "source_name=pipe_mic", "file=" + fifo(),
                                     "format=s16le", "rate=" + std::to_string(rate), "channels=1"});
}

void PulseFixture::start_writer(const std::string& signal, unsigned rate, double seconds, double amplitude) {
  stop_writer();
  std::vector<std::string> args{"python3",
                                peers_dir() + "/pace_writer.py",
                                fifo(),
                                signal,
                                std::to_string(rate),
                                std::to_string(seconds),
                                std::to_string(amplitude)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start pace_writer.py");
  }
  writer_ = pid;
}

bool PulseFixture::start_player(const std::string& signal, double seconds, double amplitude, unsigned latency_ms) {
  stop_writer();
  const std::string raw = dir_ + "/signal.raw";
  if (signal == "ramp") {
    std::ofstream out(raw, std::ios::binary);
    const auto total = static_cast<std::size_t>(seconds * 48000);
    const int span = ramp_span(amplitude);
    for (std::size_t n = 0; n < total; ++n) {
      const auto v = static_cast<std::int16_t>(static_cast<int>(n % span) - span / 2);
      out.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
    if (!out) return false;
  } else {
    RunOptions o;
    o.args = {"-n",
              "-r",
              "48000",
              "-c",
              "1",
              "-b",
              "16",
              "-e",
              "signed-integer",
              "-t",
              "raw",
              raw,
              "synth",
              std::to_string(seconds),
              "sine",
              signal,
              "vol",
              std::to_string(amplitude)};
    o.env = {{"PATH", "/usr/bin:/bin"}};
    if (run_process("/usr/bin/sox", o).exit_code != 0) return false;
  }
  std::vector<std::string> args{"pacat",          "--playback",   "--device=null_out", "--raw",
                                "--format=s16le", "--rate=48000", "--channels=1",      raw};
  if (latency_ms > 0) args.insert(args.begin() + 1, "--latency-msec=" + std::to_string(latency_ms));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "pacat", nullptr, nullptr, argv.data(), environ) != 0) return false;
  writer_ = pid;
  return true;
}

void PulseFixture::stop_writer() {
  if (writer_ <= 0) return;
  kill(writer_, SIGKILL);
  int status = 0;
  waitpid(writer_, &status, 0);
  writer_ = -1;
}

}  // namespace tl::test
