#!/usr/bin/python3
"""Reads port 2 of the board the way a short pyserial script would.

usage: pyserial_roundtrip.py DEVICE BAUD COUNT WARMUP

Sends the read-port command and reads the answer line up to its carriage
return, WARMUP times unmeasured and then COUNT times, and prints the COUNT
round-trip times in nanoseconds on one line, separated by blanks.
"""
import sys
import time

import serial


def main():
    device, baud, count, warmup = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    times = []
    with serial.Serial(device, baud, timeout=1.0) as line:
        line.reset_input_buffer()
        for i in range(warmup + count):
            start = time.perf_counter_ns()
            line.write(b"I2\r")
            reply = line.read_until(b"\r")
            elapsed = time.perf_counter_ns() - start
            if not reply.startswith(b"P2"):
                sys.exit("unexpected reply %r" % reply)
            if i >= warmup:
                times.append(elapsed)
    print(" ".join(str(t) for t in times))


if __name__ == "__main__":
    main()
