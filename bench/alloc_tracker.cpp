// Preloaded into the agent by bench/event_heap with TL_HEAP_TRACK, next to
// the heap probe; called through gdb between events. From tl_track_start()
// on, every allocation is recorded with its call stack until it is freed;
// tl_track_dump(PATH) writes the live ones, by stack, as module+offset
// frames for bench/alloc_growth.py. heaptrack does the same but deadlocks
// the agent at its start (its hook against the loader's lock while
// GStreamer loads plugins): this one takes its own lock only after the
// stack is walked, and libgcc's unwinder finds frames through
// _dl_find_object, which takes no lock.
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t);
void __libc_free(void*);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

constexpr int kDepth = 28;
constexpr unsigned kBucketBits = 22;
constexpr std::size_t kBuckets = std::size_t(1) << kBucketBits;
constexpr std::size_t kNodes = std::size_t(1) << 24;
constexpr std::size_t kStackBuckets = std::size_t(1) << 18;
constexpr std::size_t kStacks = std::size_t(1) << 20;

struct Node {
  std::uintptr_t ptr;
  std::size_t size;
  std::uint32_t stack;
  std::uint32_t next;
};
struct Stack {
  std::uintptr_t frames[kDepth];
  int depth;
  std::uint64_t hash;
  std::uint32_t next;
};

// Tables live in their own mappings, never in the heap they describe;
// index 0 means none.
std::atomic<bool> g_on{false};
pthread_mutex_t g_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
std::uint32_t* g_buckets;
Node* g_nodes;
std::uint32_t g_free_node = 0;
std::uint32_t g_next_node = 1;
std::uint32_t* g_stack_buckets;
Stack* g_stacks;
std::uint32_t g_next_stack = 1;
// Set while the tracker itself runs (the unwinder may allocate).
__thread int t_inside __attribute__((tls_model("initial-exec")));

void* map(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

struct Walk {
  std::uintptr_t* frames;
  int n;
  int skip;
};

_Unwind_Reason_Code step(_Unwind_Context* ctx, void* arg) {
  auto* w = static_cast<Walk*>(arg);
  if (w->skip > 0) {
    --w->skip;
    return _URC_NO_REASON;
  }
  if (w->n >= kDepth) return _URC_END_OF_STACK;
  w->frames[w->n++] = _Unwind_GetIP(ctx);
  return _URC_NO_REASON;
}

std::size_t bucket_of(std::uintptr_t p) { return ((p >> 4) * 0x9E3779B97F4A7C15ull) >> (64 - kBucketBits); }

// Under g_lock.
std::uint32_t intern(const std::uintptr_t* frames, int depth) {
  std::uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < depth; ++i) h = (h ^ frames[i]) * 1099511628211ull;
  const std::size_t b = h & (kStackBuckets - 1);
  for (std::uint32_t s = g_stack_buckets[b]; s; s = g_stacks[s].next)
    if (g_stacks[s].hash == h && g_stacks[s].depth == depth &&
        std::memcmp(g_stacks[s].frames, frames, depth * sizeof(std::uintptr_t)) == 0)
      return s;
  if (g_next_stack >= kStacks) return 0;
  const std::uint32_t s = g_next_stack++;
  std::memcpy(g_stacks[s].frames, frames, depth * sizeof(std::uintptr_t));
  g_stacks[s].depth = depth;
  g_stacks[s].hash = h;
  g_stacks[s].next = g_stack_buckets[b];
  g_stack_buckets[b] = s;
  return s;
}

void record(void* p, std::size_t size) {
  if (p == nullptr || !g_on.load(std::memory_order_acquire) || t_inside) return;
  t_inside = 1;
  std::uintptr_t frames[kDepth];
  Walk w{frames, 0, 2};  // this function and its caller, the hook
  _Unwind_Backtrace(step, &w);
  pthread_mutex_lock(&g_lock);
  const std::uint32_t s = intern(frames, w.n);
  std::uint32_t n = g_free_node;
  if (n)
    g_free_node = g_nodes[n].next;
  else if (g_next_node < kNodes)
    n = g_next_node++;
  if (n) {
    const std::size_t b = bucket_of(reinterpret_cast<std::uintptr_t>(p));
    g_nodes[n] = Node{reinterpret_cast<std::uintptr_t>(p), size, s, g_buckets[b]};
    g_buckets[b] = n;
  }
  pthread_mutex_unlock(&g_lock);
  t_inside = 0;
}

void forget(void* p) {
  if (p == nullptr || !g_on.load(std::memory_order_acquire)) return;
  pthread_mutex_lock(&g_lock);
  std::uint32_t* link = &g_buckets[bucket_of(reinterpret_cast<std::uintptr_t>(p))];
  while (*link) {
    Node& node = g_nodes[*link];
    if (node.ptr == reinterpret_cast<std::uintptr_t>(p)) {
      const std::uint32_t n = *link;
      *link = node.next;
      node.next = g_free_node;
      g_free_node = n;
      break;
    }
    link = &node.next;
  }
  pthread_mutex_unlock(&g_lock);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int tl_track_start() {
  if (g_on.load()) return 0;
  g_buckets = static_cast<std::uint32_t*>(map(kBuckets * sizeof(std::uint32_t)));
  g_nodes = static_cast<Node*>(map(kNodes * sizeof(Node)));
  g_stack_buckets = static_cast<std::uint32_t*>(map(kStackBuckets * sizeof(std::uint32_t)));
  g_stacks = static_cast<Stack*>(map(kStacks * sizeof(Stack)));
  if (!g_buckets || !g_nodes || !g_stack_buckets || !g_stacks) return -1;
  g_on.store(true, std::memory_order_release);
  return 0;
}

// "total BYTES allocs N chunks BYTES", then for each stack with live
// allocations "stack ID bytes B count N" and its frames, innermost first, as
// "  MODULE+0xOFFSET SYMBOL+0xOFFSET" ("?" where the dynamic symbols name
// none). chunks counts what mallinfo2 would: sizes as the allocator rounded
// them, with their headers.
__attribute__((visibility("default"))) int tl_track_dump(const char* path) {
  if (!g_on.load()) return -1;
  t_inside = 1;
  std::FILE* f = std::fopen(path, "w");
  if (f == nullptr) {
    t_inside = 0;
    return -1;
  }
  static std::size_t* bytes = static_cast<std::size_t*>(map(kStacks * sizeof(std::size_t)));
  static std::size_t* count = static_cast<std::size_t*>(map(kStacks * sizeof(std::size_t)));
  pthread_mutex_lock(&g_lock);
  std::memset(bytes, 0, kStacks * sizeof(std::size_t));
  std::memset(count, 0, kStacks * sizeof(std::size_t));
  std::size_t total = 0, allocs = 0, chunks = 0;
  for (std::size_t b = 0; b < kBuckets; ++b)
    for (std::uint32_t n = g_buckets[b]; n; n = g_nodes[n].next) {
      bytes[g_nodes[n].stack] += g_nodes[n].size;
      count[g_nodes[n].stack] += 1;
      total += g_nodes[n].size;
      chunks += ::malloc_usable_size(reinterpret_cast<void*>(g_nodes[n].ptr)) + sizeof(std::size_t);
      ++allocs;
    }
  // Stacks are never changed once interned: they are read unlocked below,
  // since dladdr takes the loader's lock, which a thread loading a plugin
  // holds while it allocates.
  const std::uint32_t stacks = g_next_stack;
  pthread_mutex_unlock(&g_lock);
  std::fprintf(f, "total %zu allocs %zu chunks %zu\n", total, allocs, chunks);
  for (std::uint32_t s = 1; s < stacks; ++s) {
    if (!count[s]) continue;
    std::fprintf(f, "stack %u bytes %zu count %zu\n", s, bytes[s], count[s]);
    for (int i = 0; i < g_stacks[s].depth; ++i) {
      // The return address minus one lies in the calling line.
      const std::uintptr_t ip = g_stacks[s].frames[i] - 1;
      Dl_info info;
      if (::dladdr(reinterpret_cast<void*>(ip), &info) && info.dli_fname) {
        std::fprintf(f, "  %s+0x%zx %s+0x%zx\n", info.dli_fname, std::size_t(ip - std::uintptr_t(info.dli_fbase)),
                     info.dli_sname ? info.dli_sname : "?",
                     info.dli_sname ? std::size_t(ip - std::uintptr_t(info.dli_saddr)) : std::size_t(0));
      } else {
        std::fprintf(f, "  0x%zx ?+0x0\n", std::size_t(ip));
      }
    }
  }
  std::fclose(f);
  t_inside = 0;
  return 0;
}

void* malloc(std::size_t n) {
  void* p = __libc_malloc(n);
  record(p, n);
  return p;
}
void free(void* p) {
  forget(p);
  __libc_free(p);
}
void* calloc(std::size_t count, std::size_t size) {
  void* p = __libc_calloc(count, size);
  record(p, count * size);
  return p;
}
void* realloc(void* old, std::size_t n) {
  // Forgotten first: once freed, its address may be handed out again.
  forget(old);
  void* p = __libc_realloc(old, n);
  if (n) record(p, n);
  return p;
}
void* memalign(std::size_t alignment, std::size_t n) {
  void* p = __libc_memalign(alignment, n);
  record(p, n);
  return p;
}
void* aligned_alloc(std::size_t alignment, std::size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  void* p = __libc_memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  record(p, n);
  *out = p;
  return 0;
}
void* valloc(std::size_t n) { return memalign(4096, n); }
void* pvalloc(std::size_t n) { return memalign(4096, (n + 4095) & ~std::size_t(4095)); }
}
