#pragma once
// The process-lifetime holder of what could not be stopped in time: a thread
// still running is never destroyed while joinable, nor waited for without a
// limit. What is kept here is released only once it says it has finished;
// otherwise the process ends with it.
//
// Threading: from any thread.

#include <atomic>
#include <memory>
#include <thread>

namespace tl {

// `finished`, when given, is set by the straggler as its last step: from then
// on it no longer holds up a clean exit, and the next keep releases it (a
// thread object is released by joining it, which then returns at once).
void keep_until_exit(std::shared_ptr<void> straggler, std::shared_ptr<const std::atomic<bool>> finished = {});

// A thread that sets `finished` as its last step, with what it still uses;
// joined when released, which then returns at once.
void keep_until_exit(std::thread thread, std::shared_ptr<const std::atomic<bool>> finished,
                     std::shared_ptr<void> in_use = {});

// Whether something kept may still be running: the process's end must then
// skip the exit handlers, which would end libraries (OpenSSL, GStreamer's
// plugins) under the threads still running in them.
bool anything_kept_until_exit();

// How every executable of ours ends once its work is done: with the exit
// handlers when nothing kept is still running (the finished threads joined
// first), without them otherwise. A leak-checking build checks for leaks
// either way.
[[noreturn]] void end_process(int status);

}  // namespace tl
