#!/usr/bin/env python3
"""Samples the state of one bonding run at a fixed period (default 100 ms) and
writes one JSON object per sample and line:

  t        seconds since the start of the trace (monotonic clock); the first
           sample also has "wall", the Unix time of that start
  server   the server's get?list=<id> entry of the client: its links with
           every member the document carries (numbers as numbers)
  peer     braidpeer's counters ("stats" on its control socket)
  bridges  each link's delay-bridge counters (ab = up, ba = down)
  dev      byte counters of the tunnel devices: the server's (this process's
           namespace) and the client's (read through the peer's /proc entry)
  events   the scheduled bridge commands carried out since the last sample

Runs in the server's namespace.  Stops after --duration seconds or on SIGTERM.
Scheduled commands (--event SECONDS:CTL_PATH:COMMAND) are sent from this same
clock, so a failure injected by an event lines up with the samples exactly.
"""
import argparse
import json
import os
import signal
import socket
import sys
import time
import urllib.request


class UnixPeer:
    """A datagram control socket (braidpeer's or a bridge's): one command, one answer."""

    def __init__(self, path):
        self.path = path
        self.me = "%s.t%d" % (path, os.getpid())
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            os.unlink(self.me)
        except OSError:
            pass
        self.sock.bind(self.me)
        self.sock.settimeout(0.05)

    def ask(self, cmd):
        try:
            self.sock.sendto(cmd.encode(), self.path)
            return self.sock.recv(65536).decode(errors="replace")
        except OSError:
            return None

    def close(self):
        self.sock.close()
        try:
            os.unlink(self.me)
        except OSError:
            pass


def as_number(v):
    if isinstance(v, str):
        try:
            return float(v)
        except ValueError:
            return v
    if isinstance(v, dict):
        return {k: as_number(x) for k, x in v.items()}
    if isinstance(v, list):
        return [as_number(x) for x in v]
    return v


def net_dev(path, names):
    out = {}
    try:
        with open(path) as f:
            for line in f.readlines()[2:]:
                name, rest = line.split(":", 1)
                name = name.strip()
                if name in names:
                    v = rest.split()
                    out[name] = [int(v[0]), int(v[1]), int(v[8]), int(v[9])]  # rx bytes, pkts, tx bytes, pkts
    except OSError:
        pass
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True, help="get?list=<id> address of the status server")
    ap.add_argument("--peer-ctl", help="braidpeer's control socket")
    ap.add_argument("--peer-pid", type=int, help="braidpeer's process (for the client's device counters)")
    ap.add_argument("--bridge", action="append", default=[], help="a link's bridge control socket, in link order")
    ap.add_argument("--event", action="append", default=[], help="SECONDS:CTL_PATH:COMMAND")
    ap.add_argument("--period", type=float, default=0.1)
    ap.add_argument("--duration", type=float, default=600)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    peer = UnixPeer(a.peer_ctl) if a.peer_ctl else None
    bridges = [UnixPeer(p) for p in a.bridge]
    events = []
    for e in a.event:
        at, path, cmd = e.split(":", 2)
        events.append([float(at), path, cmd])
    events.sort()
    event_socks = {b.path: b for b in bridges}

    t0 = time.monotonic()
    k = 0
    with open(a.out, "w") as out:
        while not stop:
            t = time.monotonic() - t0
            if t > a.duration:
                break
            done = []
            while events and events[0][0] <= t:
                at, path, cmd = events.pop(0)
                if path not in event_socks:
                    event_socks[path] = UnixPeer(path)
                answer = event_socks[path].ask(cmd)
                done.append({"at": round(time.monotonic() - t0, 4), "ctl": os.path.basename(path), "cmd": cmd,
                             "answer": answer})
            rec = {"t": round(t, 4)}
            if k == 0:
                rec["wall"] = time.time() - t  # lines the samples up with time-stamped pings
            try:
                with urllib.request.urlopen(a.url, timeout=0.08) as r:
                    doc = json.loads(r.read().decode(errors="replace"))
                rec["server"] = as_number(doc[0]) if doc else None
            except Exception as ex:  # a sample without the server's view is still useful
                rec["server_error"] = str(ex)[:80]
            if peer:
                s = peer.ask("stats")
                try:
                    rec["peer"] = json.loads(s) if s else None
                except ValueError:
                    rec["peer"] = None
            rec["bridges"] = []
            for b in bridges:
                s = b.ask("stats")
                try:
                    rec["bridges"].append(json.loads(s) if s else None)
                except ValueError:
                    rec["bridges"].append(None)
            rec["dev"] = net_dev("/proc/net/dev", ("bh0",))
            if a.peer_pid:
                rec["dev"].update(net_dev("/proc/%d/net/dev" % a.peer_pid, ("cin0",)))
            if done:
                rec["events"] = done
            out.write(json.dumps(rec, separators=(",", ":")) + "\n")
            k += 1
            wait = t0 + k * a.period - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            else:  # fell behind: skip the missed ticks rather than bunch samples up
                k = int((time.monotonic() - t0) / a.period) + 1
    for s in [peer] + list(event_socks.values()):
        if s:
            s.close()


if __name__ == "__main__":
    sys.exit(main())
