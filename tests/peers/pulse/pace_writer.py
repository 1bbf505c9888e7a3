#!/usr/bin/env python3
"""Writes a sine as signed 16-bit little-endian mono into a FIFO in real time.

usage: pace_writer.py FIFO FREQUENCY RATE SECONDS [AMPLITUDE]

FREQUENCY "ramp" writes a counter instead (sample n is n modulo 65536, as a
signed 16-bit value), so a reader can find every lost sample.

module-pipe-source only drains its FIFO while a client records, so a writer
can block for ever on a full pipe: this one ends after SECONDS of wall time,
whatever it managed to write, and its owner kills it by PID as well.
Chunks are 10 ms, each written at its due time from the start.
"""
import math
import os
import struct
import sys
import time


def main():
    fifo, rate, seconds = sys.argv[1], int(sys.argv[3]), float(sys.argv[4])
    ramp = sys.argv[2] == "ramp"
    freq = 0.0 if ramp else float(sys.argv[2])
    amplitude = float(sys.argv[5]) if len(sys.argv) > 5 else 0.5
    chunk = rate // 100
    # One whole cycle of the signal, rendered once: a ramp repeats every
    # 65536 samples, a sine every second (whole periods for whole-hertz
    # frequencies). Writing slices keeps the writer cheap on a loaded machine.
    if ramp:
        cycle = [(i % 65536) - 32768 for i in range(65536)]
    else:
        cycle = [int(32767 * amplitude * math.sin(2 * math.pi * freq * i / rate)) for i in range(rate)]
    data = struct.pack("<%dh" % len(cycle), *cycle) * 2
    period = len(cycle)
    fd = os.open(fifo, os.O_WRONLY)
    start = time.monotonic()
    n = 0
    while True:
        now = time.monotonic()
        if now - start >= seconds:
            break
        due = start + n / rate
        if due > now:
            time.sleep(due - now)
        at = (n % period) * 2
        try:
            os.write(fd, data[at:at + chunk * 2])
        except BrokenPipeError:
            break
        n += chunk
    os.close(fd)


if __name__ == "__main__":
    main()
