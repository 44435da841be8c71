#!/usr/bin/env python3
"""Numbered UDP stream for the end-to-end tests.

  udp_stream.py send ADDR PORT COUNT RATE [SIZE [SPORT [WARMUP]]]
                                                   COUNT datagrams at RATE per second
  udp_stream.py sink ADDR PORT COUNT TIMEOUT       prints a JSON summary

Each datagram carries its number (8 bytes, big-endian) padded to SIZE bytes.
WARMUP datagrams numbered from 2**40 (which the sink ignores) lead the stream
on the same flow without a pause: receivers of a multi-link tunnel take the
order of a new flow from its first packets, before they know every link's
progress, and the measured part then runs on a settled flow.
The sink stops after COUNT datagrams, or TIMEOUT seconds after the first one,
or TIMEOUT seconds of silence; it reports how many distinct numbers arrived,
duplicates, late arrivals (a number below one already seen), the longest
run of missing numbers and the goodput (datagram bytes from the first to the
last arrival).
"""
import json
import socket
import struct
import sys
import time


def send(addr, port, count, rate, size, sport, warmup):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if sport:
        # A fixed source port keeps the flow (and so its tunnel thread) the
        # same from one run to the next.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", sport))
    pad = b"\0" * max(0, size - 8)
    start = time.monotonic()
    for i in range(warmup + count):
        n = (1 << 40) + i if i < warmup else i - warmup
        due = start + i / rate
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        for _ in range(1000):  # a full socket buffer empties within a second
            try:
                s.sendto(struct.pack("!Q", n) + pad, (addr, port))
                break
            except BlockingIOError:
                time.sleep(0.001)
    return 0


def sink(addr, port, count, timeout):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind((addr, port))
    print("ready", file=sys.stderr, flush=True)
    seen = bytearray(count)
    got = dups = late = 0
    highest = -1
    first = last = None
    nbytes = 0
    late_examples = []
    s.settimeout(timeout)
    deadline = time.monotonic() + 120 + 2 * timeout  # whatever arrives, the sink ends
    while got < count and time.monotonic() < deadline:
        try:
            data, _ = s.recvfrom(65536)
        except socket.timeout:
            break
        now = time.monotonic()
        if len(data) < 8:
            continue
        n = struct.unpack("!Q", data[:8])[0]
        if n >= count:
            continue
        if first is None:
            first = now
        if seen[n]:
            dups += 1
            continue
        seen[n] = 1
        got += 1
        nbytes += len(data)
        last = now
        if n < highest:
            late += 1
            if len(late_examples) < 10:
                late_examples.append(n)
        highest = max(highest, n)
        if now - first > timeout:
            break
    longest = run = 0
    for v in seen:
        run = run + 1 if not v else 0
        longest = max(longest, run)
    span = (last - first) if first is not None and last > first else 0
    mbit = nbytes * 8 / span / 1e6 if span else 0
    print(json.dumps({"expected": count, "received": got, "duplicates": dups, "late": late,
                      "missing": count - got, "longest_gap": longest, "seconds": round(span, 3),
                      "goodput_mbit": round(mbit, 1), "late_examples": late_examples}))
    return 0


if __name__ == "__main__":
    a = sys.argv
    if len(a) >= 6 and a[1] == "send":
        sys.exit(send(a[2], int(a[3]), int(a[4]), float(a[5]), int(a[6]) if len(a) > 6 else 200,
                      int(a[7]) if len(a) > 7 else 0, int(a[8]) if len(a) > 8 else 0))
    if len(a) == 6 and a[1] == "sink":
        sys.exit(sink(a[2], int(a[3]), int(a[4]), float(a[5])))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
