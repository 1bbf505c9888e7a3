#include "commands/service/service_command.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <string_view>
#include <thread>

extern char** environ;

namespace tl::commands {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "launchctl";

// The names Rust and the shells use; unknown numbers have none.
std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
    case SIGSYS: return "SIGSYS";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "SIGSTKFLT";
#endif
#ifdef SIGPWR
    case SIGPWR: return "SIGPWR";
#endif
    default: return "";
  }
}

// The child starts with default signal handling and nothing blocked: an
// ignored SIGPIPE (ours) or a blocked signal would otherwise pass through exec.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    ok_ = ::posix_spawnattr_init(&attr_) == 0;
    if (!ok_) return;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ok_ = ::posix_spawnattr_setsigmask(&attr_, &none) == 0 && ::posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
          ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

std::error_code error_of(int err) { return {err, std::generic_category()}; }

}  // namespace

bool ExitStatus::success() const { return code() == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::string exit_status_text(ExitStatus status) {
  if (WIFEXITED(status.raw)) return fmt::format("exit status: {}", WEXITSTATUS(status.raw));
  if (WIFSIGNALED(status.raw)) {
    int sig = WTERMSIG(status.raw);
    std::string text = fmt::format("signal: {} ({})", sig, signal_name(sig));
#ifdef WCOREDUMP
    if (WCOREDUMP(status.raw)) text += " (core dumped)";
#endif
    return text;
  }
  return fmt::format("unrecognised wait status: {} ({:#x})", status.raw, status.raw);
}

Result<ExitStatus> run_service_command(const std::vector<std::string>& args, ServiceCommandLimits limits) {
  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.emplace_back(kProgram);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnAttributes attributes;
  if (!attributes.ok()) return fail(Failure::context("Failed to prepare launchctl", error_of(ENOMEM)));
  pid_t pid = -1;
  // No file actions: standard input, output and error are the user's.
  int spawned = ::posix_spawnp(&pid, kProgram, nullptr, attributes.get(), argv.data(), environ);
  if (spawned != 0) return fail(Failure::from_error_code(error_of(spawned)));

  const Clock::time_point deadline = Clock::now() + limits.limit;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return ExitStatus{status};
    if (done < 0) {
      if (errno == EINTR) continue;
      return fail(Failure::from_error_code(error_of(errno)));
    }
    if (Clock::now() >= deadline) return fail(Failure(kServiceCommandTimedOut).with_kind(FailureKind::timed_out));
    std::this_thread::sleep_for(limits.period);
  }
}

Result<> run_service_command_checked(const std::vector<std::string>& args, ServiceCommandLimits limits) {
  auto status = run_service_command(args, limits);
  if (!status) return fail(std::move(status.error()));
  if (!status->success())
    return fail(
        fmt::format("Service command failed ({}); inspect service-manager output above", exit_status_text(*status)));
  return {};
}

Result<> run_service_sequence(const std::vector<std::vector<std::string>>& invocations, ServiceCommandLimits limits) {
  for (const auto& args : invocations) {
    auto ran = run_service_command_checked(args, limits);
    if (!ran)
      return fail(
          with_cause_text(fmt::format("Failed to run launchctl {}", fmt::join(args, " ")), std::move(ran.error())));
  }
  return {};
}

Failure with_cause_text(std::string message, Failure cause) {
  std::string text = fmt::format("{}: {}", message, cause.message());
  return Failure::context(std::move(text), std::move(cause));
}

}  // namespace tl::commands
