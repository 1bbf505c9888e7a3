#pragma once
// Runs an executable the way a user would: given arguments and environment,
// standard input from a file, and optionally a pseudo-terminal as its
// controlling terminal (for prompts that read /dev/tty). Bounded in time; the
// child is killed by PID when the limit passes.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tl::test {

// `env` as execve's "NAME=value" entries, plus this process's sanitizer
// settings (ASAN_OPTIONS and its kin, when set): they belong to the run, not
// to the user whose environment a test gives the child.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& env);

struct RunOptions {
  std::vector<std::string> args;
  // The child's whole environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::string stdin_text;
  // When set, the child gets a pseudo-terminal as controlling terminal and
  // this text is typed into it once the child has switched echo off.
  std::optional<std::string> tty_input;
  // When set with tty_input, this signal is sent to the child (instead of
  // typing) once it has switched echo off.
  int signal_at_prompt = 0;
  // When set, standard input and output are a pseudo-terminal (the
  // controlling terminal too) and `answer` is typed once `prompt` has shown
  // on it, so a prompt left unflushed is never answered. Output lands in
  // tty_out, with the terminal's "\r\n" line ends and the echoed answer.
  struct Dialog {
    std::string prompt;
    std::string answer;
  };
  std::optional<Dialog> dialog;
  std::chrono::milliseconds timeout{30000};
};

struct RunResult {
  int exit_code = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
  std::string tty_out;  // what the terminal showed
  int term_signal = 0;  // the signal that ended the child, if one did
  // Whether the terminal echoed again once the child had ended.
  std::optional<bool> tty_echo_after;
};

RunResult run_process(const std::string& exe, const RunOptions& options);

}  // namespace tl::test
