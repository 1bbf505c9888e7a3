// The heap in use once free memory went back to the system, which RSS alone
// does not tell apart from the allocator's caches. Loaded into the agent by
// bench/event_heap (LD_PRELOAD) and called through gdb between events;
// bench/device_listing links it.
#include <malloc.h>

extern "C" long tl_heap_in_use() {
  ::malloc_trim(0);
  return static_cast<long>(::mallinfo2().uordblks);
}
