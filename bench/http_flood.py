#!/usr/bin/env python3
"""Floods a status server with idle and slow connections and times get?info.

IDLE connections from one source address send nothing and are reopened as soon
as the server closes them; SLOW clients, each from an address of its own, send
a request line and then a header line one byte every 4 s, and reconnect when
dropped.  Meanwhile `curl get?info` from a further address is run PROBES times,
one a second.  Prints one summary line (and JSON with --json).  Runs for a
bounded time; every socket is closed at the end.
"""
import argparse
import errno
import json
import os
import selectors
import socket
import statistics
import subprocess
import time


def threads_of(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8080)
    ap.add_argument("--idle", type=int, default=1000)
    ap.add_argument("--slow", type=int, default=300)
    ap.add_argument("--probes", type=int, default=20)
    ap.add_argument("--warmup", type=float, default=3.0)
    ap.add_argument("--pid", type=int, default=0, help="server process, for its thread count")
    ap.add_argument("--json", action="store_true")
    a = ap.parse_args()

    sel = selectors.DefaultSelector()
    clients = []  # dicts: src, slow, sock, sent, next
    for i in range(a.idle):
        clients.append({"src": "127.0.0.2", "slow": False})
    for i in range(a.slow):
        clients.append({"src": f"127.0.{1 + i // 250}.{1 + i % 250}", "slow": True})
    request = b"GET /get?info HTTP/1.0\r\nX-Slow: "
    stats = {"connects": 0, "drops": 0}

    def connect(c, now):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.bind((c["src"], 0))
            s.connect_ex((a.host, a.port))
        except OSError:
            s.close()
            c["sock"] = None
            return
        c["sock"], c["sent"] = s, 0
        c["next"] = now + (0.1 * (id(c) % 40) if c["slow"] else 1e18)
        stats["connects"] += 1
        sel.register(s, selectors.EVENT_READ, c)

    def drop(c):
        try:
            sel.unregister(c["sock"])
        except (KeyError, ValueError):
            pass
        c["sock"].close()
        c["sock"] = None
        stats["drops"] += 1

    def pump(now):
        for c in clients:
            if c.get("sock") is None:
                connect(c, now)
            elif c["slow"] and now >= c["next"]:
                b = request[c["sent"]:c["sent"] + 1] if c["sent"] < len(request) else b"a"
                try:
                    c["sock"].send(b)
                    c["sent"] += 1
                except OSError as e:
                    if e.errno not in (errno.EAGAIN, errno.ENOTCONN):
                        drop(c)
                        continue
                c["next"] = now + 4.0
        for key, _ in sel.select(timeout=0.02):
            c = key.data
            try:
                data = c["sock"].recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                drop(c)

    def run_for(seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            pump(time.monotonic())

    run_for(a.warmup)
    times, ok, fast, max_threads = [], 0, 0, threads_of(a.pid) if a.pid else -1
    for i in range(a.probes):
        p = subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--max-time", "10", "--interface", "127.0.0.99",
                              "-w", "%{http_code} %{time_total}", f"http://{a.host}:{a.port}/get?info"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        # Keep the flood going while curl runs.
        deadline = time.monotonic() + 12
        while p.poll() is None and time.monotonic() < deadline:
            pump(time.monotonic())
        if p.poll() is None:
            p.kill()
        out = (p.communicate()[0] or b"").decode().split()
        code = int(out[0]) if out else 0
        t = float(out[1]) if len(out) > 1 else 10.0
        if code == 200:
            ok += 1
            fast += t <= 1.0
        times.append(t)
        if a.pid:
            max_threads = max(max_threads, threads_of(a.pid))
        run_for(1.0)
    held = sum(1 for c in clients if c.get("sock") is not None)
    for c in clients:
        if c.get("sock") is not None:
            c["sock"].close()
    times.sort()
    res = {
        "probes": a.probes, "answered": ok,
        "median_s": round(statistics.median(times), 4), "max_s": round(times[-1], 4),
        "answered_within_1s": fast,
        "server_threads_max": max_threads, "flood_connects": stats["connects"], "flood_drops": stats["drops"],
        "flood_open_at_end": held,
    }
    print("get?info answered %d/%d (%d within 1 s), median %.3f s, max %.3f s; server threads at most %d; "
          "flood %d connects, %d dropped by the server" % (ok, a.probes, fast, res["median_s"],
                                                        res["max_s"], max_threads, stats["connects"], stats["drops"]))
    if a.json:
        print(json.dumps(res))


if __name__ == "__main__":
    main()
