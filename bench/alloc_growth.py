#!/usr/bin/env python3
"""What grew between two dumps of bench/alloc_tracker.cpp.

Usage: bench/alloc_growth.py DIR [EVENTS] [TOP]
DIR holds `first` and `last` (TL_HEAP_TRACK=DIR bench/event_heap N writes
them after event 20 and event N); EVENTS (N - 20) turns the growth into bytes
per event. Lists the TOP (default 25) call stacks whose live allocations grew
most, innermost frame first (16 at most, repeats folded): frames in our executable through addr2line
(outermost inlined function first), the others as the dynamic symbol before
them ("?" for a static function).
"""
import re
import subprocess
import sys
from collections import defaultdict

FRAME = re.compile(r'^  (\S+)\+(0x[0-9a-f]+) (\S+)$')


def load(path):
    stacks, current = {}, None
    with open(path) as f:
        header = f.readline().split()
        totals = dict(zip(header[0::2], map(int, header[1::2])))
        for line in f:
            m = re.match(r'stack (\d+) bytes (\d+) count (\d+)', line)
            if m:
                current = int(m.group(1))
                stacks[current] = [int(m.group(2)), int(m.group(3)), []]
                continue
            m = FRAME.match(line)
            if m and current is not None:
                stacks[current][2].append((m.group(1), m.group(2), m.group(3)))
    return totals, stacks


def our_names(frames):
    """addr2line for the frames in an executable of ours (it has line tables)."""
    by_module = defaultdict(set)
    for module, offset, _ in frames:
        if '/bin/tessaraloom-agent' in module:
            by_module[module].add(offset)
    names = {}
    for module, offsets in by_module.items():
        out = subprocess.run(['addr2line', '-a', '-f', '-C', '-i', '-e', module] + sorted(offsets),
                             capture_output=True, text=True).stdout.splitlines()
        found = {}
        for line in out:
            if line.startswith('0x'):
                found[hex(int(line, 16))] = lines = []
            else:
                lines.append(line)
        for offset, lines in found.items():
            pairs = list(zip(lines[0::2], lines[1::2]))
            ours = [p for p in pairs if 'tl::' in p[0] or '/src/' in p[1]]
            fn, where = (ours or pairs or [('?', '?')])[-1]
            fn = re.sub(r'\(.*', '', fn)[:100]
            where = re.sub(r'.*/(src|tests|bench)/', r'\1/', where)
            names[(module, offset)] = f'{fn} at {where}'
    return names


def main():
    folder = sys.argv[1]
    events = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    top = int(sys.argv[3]) if len(sys.argv) > 3 else 25
    first_totals, first = load(folder + '/first')
    last_totals, last = load(folder + '/last')
    rows = []
    for sid, (size, count, frames) in last.items():
        before = first.get(sid, [0, 0, []])
        if size != before[0] or count != before[1]:
            rows.append((size - before[0], count - before[1], frames))
    rows.sort(key=lambda r: -r[0])
    names = our_names([f for r in rows[:top] for f in r[2]])
    per_event = (lambda b: f' ({b / events:.0f} B per event)') if events else (lambda b: '')
    grown = last_totals['chunks'] - first_totals['chunks']
    print(f'live allocations made since tracking began: {first_totals["allocs"]} -> {last_totals["allocs"]}, '
          f'{first_totals["chunks"]} -> {last_totals["chunks"]} bytes as the heap counts them: '
          f'{grown:+d}{per_event(grown)}')
    for size, count, frames in rows[:top]:
        print(f'{size:+d} bytes{per_event(size)}, {count:+d} allocations')
        shown = []
        for module, offset, symbol in frames:
            name = names.get((module, offset))
            if name is None:
                name = f'{module.rsplit("/", 1)[-1]} {symbol}'
            elif name.startswith(('boost::', 'std::', '?')):
                continue
            if not shown or shown[-1] != name:
                shown.append(name)
        for name in shown[:16]:
            print(f'    {name}')


if __name__ == '__main__':
    main()
