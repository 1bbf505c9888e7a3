#pragma once
// GLib and GStreamer pass a callback's user data from the thread that
// registered it to the thread that runs the callback (a streaming thread,
// webrtcbin's own, the layer's loop) through their own futex-based locks,
// which ThreadSanitizer does not see. These mark each such hand-off on the
// user data, so it sees the order GLib really gives: `mark_handed_over` once
// the data is ready for GLib (or a callback is done with it),
// `mark_taken_over` where a callback or a destroy notify starts on it.
// Outside ThreadSanitizer builds they are empty.

#if defined(__SANITIZE_THREAD__)
#define TL_RTC_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TL_RTC_THREAD_SANITIZER 1
#endif
#endif

#ifdef TL_RTC_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace tl::rtc {

inline void mark_handed_over([[maybe_unused]] const void* data) {
#ifdef TL_RTC_THREAD_SANITIZER
  __tsan_release(const_cast<void*>(data));
#endif
}

inline void mark_taken_over([[maybe_unused]] const void* data) {
#ifdef TL_RTC_THREAD_SANITIZER
  __tsan_acquire(const_cast<void*>(data));
#endif
}

// A callback's use of its user data, from its start to its end.
class CallbackScope {
 public:
  explicit CallbackScope(const void* data) : data_(data) { mark_taken_over(data_); }
  ~CallbackScope() { mark_handed_over(data_); }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  const void* data_;
};

}  // namespace tl::rtc
