# Run by gdb in the agent for bench/event_heap: prints "tl-heap IN_USE CACHED",
# in bytes. IN_USE is the heap in use after malloc_trim (bench/heap_probe.cpp).
# CACHED is what of it are free chunks held in glibc's per-thread caches
# (tcache: up to 7 chunks of each size to 1 kB, per thread), which malloc_trim
# leaves alone and mallinfo2 counts as in use; -1 when libc's debug symbols
# (libc6-dbg) are missing. gdb stops every thread while attached, so both
# figures are of the same moment.
import gdb

in_use = int(gdb.parse_and_eval('((long (*)(void))tl_heap_in_use)()'))
cached = 0
try:
    for thread in gdb.selected_inferior().threads():
        thread.switch()
        tcache = gdb.parse_and_eval('tcache')
        if int(tcache) == 0:
            continue
        counts = tcache['counts']
        low, high = counts.type.range()
        # Bin i holds chunks of 32 + 16 * i bytes, headers included, as
        # mallinfo2 counts them.
        for i in range(low, high + 1):
            cached += int(counts[i]) * (32 + 16 * i)
except gdb.error:
    cached = -1
print('tl-heap %d %d' % (in_use, cached))
