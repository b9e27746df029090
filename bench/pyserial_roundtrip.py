#!/usr/bin/python3
"""Reads port 2 of the board the way a short pyserial script would.

One long-lived process per benchmark run: it takes one request per line on
standard input and answers each with one line, so that the interpreter's
start-up and warm-up are paid once and never measured.

  round STYLE DEVICE BAUD COUNT WARMUP
      Opens DEVICE at BAUD, sends the read-port command "I2" and reads the
      answer WARMUP times unmeasured and then COUNT times, and closes the
      port. STYLE is how the answer is read, the two common ways:
        read_until  line.read_until(b"\\r")
        read        line.read(6), the answer's known length
      Answers "ok CPU_NS WAKEUPS T1 T2 ...": the process's CPU time and
      voluntary context switches over the COUNT measured round trips, then
      each round trip's time in nanoseconds.
  quit
      Ends the process (so does the end of standard input).

A request that fails is answered "error TEXT" and the process goes on.
"""
import resource
import sys
import time

import serial

COMMAND = b"I2\r"
ANSWER_LENGTH = 6  # "P2=5a\r"


def usage_now():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    cpu_ns = int((usage.ru_utime + usage.ru_stime) * 1e9)
    return cpu_ns, usage.ru_nvcsw


def one_round(style, device, baud, count, warmup):
    if style == "read_until":
        def read_answer(line):
            return line.read_until(b"\r")
    elif style == "read":
        def read_answer(line):
            return line.read(ANSWER_LENGTH)
    else:
        raise ValueError("unknown style %r" % style)
    times = []
    with serial.Serial(device, baud, timeout=1.0) as line:
        line.reset_input_buffer()
        for i in range(warmup + count):
            if i == warmup:
                cpu0, switches0 = usage_now()
            start = time.perf_counter_ns()
            line.write(COMMAND)
            reply = read_answer(line)
            elapsed = time.perf_counter_ns() - start
            if not reply.startswith(b"P2") or not reply.endswith(b"\r"):
                raise RuntimeError("unexpected reply %r" % reply)
            if i >= warmup:
                times.append(elapsed)
        cpu1, switches1 = usage_now()
    return "ok %d %d %s" % (cpu1 - cpu0, switches1 - switches0, " ".join(str(t) for t in times))


def main():
    for request in sys.stdin:
        words = request.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        try:
            if words[0] != "round" or len(words) != 6:
                raise ValueError("bad request %r" % request.strip())
            answer = one_round(words[1], words[2], int(words[3]), int(words[4]), int(words[5]))
        except Exception as error:  # reported to the bench, which stops
            answer = "error %s" % str(error).replace("\n", " ")
        sys.stdout.write(answer + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
