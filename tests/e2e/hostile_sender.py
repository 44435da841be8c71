#!/usr/bin/env python3
"""Hostile senders for the end-to-end tests and benchmarks.  Each runs for a
bounded time inside a namespace the caller made, sends only to the address it
is given, and prints one JSON line of what it did.

  ids SRC DST PORT COUNT INTERVAL SECONDS
      pings from COUNT made-up client identifiers, each re-pinged every
      INTERVAL seconds, from SRC; counts the echoes that come back.
  takeover SRC DST PORT ID RATE SECONDS
      pings carrying a real client's identifier RATE times a second from SRC
      and answers every echo with a ping response, as a client would; counts
      the tunnel data packets the server sends to SRC.
  spoof SRC SPORT DST PORT RATE SECONDS [DEV]
      tunnel data, acknowledgements and parity packets with random fields,
      sent from a forged SRC:SPORT (a client's own outer address and port)
      through a raw socket.  With DEV, the connection's byte count is first
      read from a genuine packet of SRC:SPORT seen leaving on DEV, and every
      forged byte position then lies at least FAR_BYTES away from it.
"""
import json
import os
import random
import select
import socket
import struct
import sys
import time

PING, ECHO, RESP = 2, 3, 4
DATA, ACK, RAID = 1, 5, 6
VERSION = 0x00010027
PING_FMT = "<4BQQQQQQI4sQ"  # PING_PKT, 68 bytes


def ping_packet(cmd, link, client_id, sq_raid=1, auth=VERSION, ts_recv=0, tunnel_addr="10.250.0.9"):
    ts = int(time.monotonic() * 1e6)
    return struct.pack(PING_FMT, cmd, link, 0, 0, client_id, ts, ts_recv, 0, 0, sq_raid, 0,
                       socket.inet_aton(tunnel_addr), auth)


def udp_socket(src):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((src, 0))
    s.setblocking(False)
    return s


def drain(s, on_packet):
    while True:
        try:
            b = s.recv(4096)
        except BlockingIOError:
            return
        on_packet(b)


def run_ids(src, dst, port, count, interval, seconds):
    s = udp_socket(src)
    sent = echoes = 0
    base = random.getrandbits(32) << 24
    end = time.monotonic() + seconds
    # Identifier i is due at start + i * interval / count, then every interval.
    start = time.monotonic()
    due = [start + i * interval / count for i in range(count)]
    i = 0

    def count_echo(b):
        nonlocal echoes
        if b and b[0] == ECHO:
            echoes += 1

    while time.monotonic() < end:
        now = time.monotonic()
        if due[i] <= now:
            try:
                s.sendto(ping_packet(PING, 0, base + i), (dst, port))
                sent += 1
            except OSError:
                pass
            due[i] += interval
            i = (i + 1) % count
            continue
        select.select([s], [], [], min(0.01, max(0.0, due[i] - now)))
        drain(s, count_echo)
    drain(s, count_echo)
    print(json.dumps({"sent": sent, "echoes": echoes, "identifiers": count}))


def run_takeover(src, dst, port, client_id, rate, seconds):
    s = udp_socket(src)
    pings = echoes = responses = data = 0
    end = time.monotonic() + seconds
    next_ping = time.monotonic()

    def on_packet(b):
        nonlocal echoes, responses, data
        if not b:
            return
        cmd = b[0] & 0x7F
        if cmd == ECHO and len(b) >= 68:
            echoes += 1
            f = struct.unpack(PING_FMT, b[:68])
            # The answer a client gives: its key proof would go in AUTH; an
            # attacker without the key has only guesses.
            resp = ping_packet(RESP, f[1], client_id, auth=f[12] ^ 0x5555, ts_recv=f[5])
            try:
                s.sendto(resp, (dst, port))
                responses += 1
            except OSError:
                pass
        elif cmd in (DATA, ACK, RAID) and len(b) > 19:
            data += 1

    while time.monotonic() < end:
        now = time.monotonic()
        if now >= next_ping:
            try:
                s.sendto(ping_packet(PING, 0, client_id), (dst, port))
                pings += 1
            except OSError:
                pass
            next_ping += 1.0 / rate
        select.select([s], [], [], max(0.0, min(0.01, next_ping - now)))
        drain(s, on_packet)
    drain(s, on_packet)
    print(json.dumps({"pings": pings, "echoes": echoes, "responses": responses, "data": data}))


def checksum(b):
    if len(b) % 2:
        b += b"\0"
    t = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while t >> 16:
        t = (t & 0xFFFF) + (t >> 16)
    return ~t & 0xFFFF


def forged_udp(src, sport, dst, dport, payload):
    s, d = socket.inet_aton(src), socket.inet_aton(dst)
    ulen = 8 + len(payload)
    pseudo = s + d + struct.pack("!BBH", 0, 17, ulen)
    udp = struct.pack("!HHHH", sport, dport, ulen, 0) + payload
    udp = udp[:6] + struct.pack("!H", checksum(pseudo + udp) or 0xFFFF) + udp[8:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + ulen, random.getrandbits(16), 0, 64, 17, 0, s, d)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return ip + udp


# Distance (bytes) of the positions forged around a known byte count: far
# beyond any jump a receiver may take as loss, and far enough that the pings
# of the flood's few seconds cannot bring the count near them.
FAR_BYTES = 1 << 20


def junk_tunnel_packet(count=None):
    """A data, acknowledgement or parity packet with random fields; with count
    (the connection's byte count, low 24 bits), its byte position is at least
    FAR_BYTES away from count either way on the 24-bit circle."""
    kind = random.choice((DATA, ACK, RAID))
    r = random.getrandbits
    pos = r(24) if count is None else (count + FAR_BYTES + random.randrange((1 << 24) - 2 * FAR_BYTES)) & 0xFFFFFF
    hdr = struct.pack("<BHH", kind | (0x80 if r(4) == 0 else 0), r(16), r(16)) + pos.to_bytes(3, "little") + \
        struct.pack("<BH", r(8), r(16))
    if kind == ACK:
        hdr += struct.pack("<I", r(32)) + struct.pack("<HH", r(16), r(16))
        body = os.urandom(random.choice((0, 0, 60, 400)))
    else:
        body = os.urandom(random.randint(15, 1200))
    return hdr + body


def byte_count_seen(dev, src, sport, dst, dport, wait):
    """The byte count (low 24 bits) after the first tunnel packet from
    src:sport to dst:dport seen on dev within wait seconds: its position
    (a ping's 64-bit sent count, a data packet's 24-bit one) plus its IP
    length.  None when nothing came."""
    # Packets leaving a device reach only the sockets of every protocol.
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(3))
    s.bind((dev, 3))
    want = socket.inet_aton(src) + socket.inet_aton(dst)
    end = time.monotonic() + wait
    try:
        while time.monotonic() < end:
            if not select.select([s], [], [], max(0.0, end - time.monotonic()))[0]:
                break
            b, a = s.recvfrom(65536)
            if a[1] != 0x0800 or len(b) < 28 or b[0] >> 4 != 4 or b[9] != 17 or b[12:20] != want:
                continue
            ihl = (b[0] & 15) * 4
            if struct.unpack("!HH", b[ihl:ihl + 4]) != (sport, dport):
                continue
            total = struct.unpack("!H", b[2:4])[0]
            t = b[ihl + 8:]
            cmd = t[0] & 0x7F if t else 0
            if cmd == PING and len(t) >= 36:
                return (struct.unpack("<Q", t[28:36])[0] + total) & 0xFFFFFF
            if cmd in (DATA, ACK, RAID) and len(t) >= 8:
                return (int.from_bytes(t[5:8], "little") + total) & 0xFFFFFF
    finally:
        s.close()
    return None


def run_spoof(src, sport, dst, port, rate, seconds, dev=None):
    count = None
    if dev is not None:
        count = byte_count_seen(dev, src, sport, dst, port, 5)
        if count is None:
            sys.stderr.write("no packet of %s:%d seen on %s\n" % (src, sport, dev))
            sys.exit(1)
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_HDRINCL, 1)
    sent = 0
    start = time.monotonic()
    end = start + seconds
    while True:
        now = time.monotonic()
        if now >= end:
            break
        due = int((now - start) * rate) + 1
        while sent < due:
            try:
                s.sendto(forged_udp(src, sport, dst, port, junk_tunnel_packet(count)), (dst, 0))
            except OSError:
                pass
            sent += 1
        time.sleep(0.002)
    print(json.dumps({"sent": sent} if count is None else {"sent": sent, "count": count}))


def main(argv):
    mode = argv[1] if len(argv) > 1 else ""
    if mode == "ids" and len(argv) == 8:
        run_ids(argv[2], argv[3], int(argv[4]), int(argv[5]), float(argv[6]), float(argv[7]))
    elif mode == "takeover" and len(argv) == 8:
        run_takeover(argv[2], argv[3], int(argv[4]), int(argv[5], 16), float(argv[6]), float(argv[7]))
    elif mode == "spoof" and len(argv) in (8, 9):
        run_spoof(argv[2], int(argv[3]), argv[4], int(argv[5]), float(argv[6]), float(argv[7]),
                  argv[8] if len(argv) == 9 else None)
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
