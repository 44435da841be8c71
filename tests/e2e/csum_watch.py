#!/usr/bin/env python3
"""Watches the IPv4 TCP packets from source port PORT that leave interface
DEV towards its reader (a TUN device: bare IP packets) for at most SECONDS,
and checks the IP header and TCP checksums of each one as a receiver would.
Prints "packets bad" when it ends, after SECONDS.

    csum_watch.py DEV PORT SECONDS"""
import select
import socket
import struct
import sys
import time

ETH_P_ALL = 3


def ones_sum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


def tcp_ok(p):
    ihl = (p[0] & 15) * 4
    total = struct.unpack("!H", p[2:4])[0]
    if ones_sum(p[:ihl]) != 0xFFFF:
        return False
    seg = p[ihl:total]
    pseudo = p[12:20] + struct.pack("!BBH", 0, 6, len(seg))
    return ones_sum(pseudo + seg) == 0xFFFF


def main():
    dev, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((dev, 0))
    packets = bad = 0
    end = time.time() + seconds
    while time.time() < end:
        try:
            r, _, _ = select.select([s], [], [], 0.2)
        except InterruptedError:
            continue
        if not r:
            continue
        p = s.recv(70000)
        if len(p) < 40 or p[0] >> 4 != 4 or p[9] != 6:
            continue
        ihl = (p[0] & 15) * 4
        if struct.unpack("!H", p[ihl:ihl + 2])[0] != port:
            continue
        packets += 1
        bad += not tcp_ok(p)
    print(packets, bad)


main()
