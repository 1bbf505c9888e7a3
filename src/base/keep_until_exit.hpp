#pragma once
// The process-lifetime holder of what could not be stopped in time: a thread
// still running is never destroyed while joinable, nor waited for without a
// limit. What is kept here is never released; the process ends with it.
//
// Threading: from any thread.

#include <memory>

namespace tl {

void keep_until_exit(std::shared_ptr<void> straggler);

// Whether anything was kept: the process's end must then skip the exit
// handlers, which would end libraries (OpenSSL, GStreamer's plugins) under
// the threads still running in them.
bool anything_kept_until_exit();

}  // namespace tl
