#!/usr/bin/env python3
"""Figures, tables and charts of the bonding benchmark (bench/bonding.sh).

  bonding_report.py run RUN_DIR NAME --cc CC --dir up|down --flows N --repeat R
      reads one run's iperf3 report, pings and 100 ms trace; writes NAME.csv
      (the trace as per-link series) and prints the run's figures as one JSON line
  bonding_report.py line            one-line summary of a run record read from stdin
  bonding_report.py table OUT_DIR   medians over the repeats against the goals, a
      chart per scenario (OUT_DIR/<scenario>.png) and OUT_DIR/figures.json
  bonding_report.py compare DIR_A DIR_B   two runs' medians side by side (e.g. two
      server settings, or two builds)
  bonding_report.py demo ...        the demo's per-link split and its chart

Directions: "up" is client to server.  In the server's link members, "up_*" is
what the server sends (the client's downstream) and "down_*" what it receives.
Wire figures are the bridges' byte counts (tunnel headers and retransmissions
included); goodput is iperf3's.
"""
import argparse
import csv
import json
import math
import os
import re
import statistics
import sys

GOALS = {
    "base": "goodput >= 90 % of the link sum (stretch 95 %); no fall from the first repeat to the last",
    "loss": ">= 85 % of the loss-free figure",
    "failover": "goodput back above half within 1 s; the failed link's share returns",
    "latency": "idle ping <= fastest link's round trip + 2 ms; loaded median and p99 reported",
    "diverse": "goodput >= 85 % of the link sum",
}
FAIL_WINDOW_BEFORE = 3.0  # s of steady goodput before the failure that set the level
RECOVERY_HOLD = 0.5  # s the goodput must stay above half to count as back
SHARE_SETTLE = 3.0  # s after the link comes back before its share is measured


def quantile(xs, q):
    if not xs:
        return None
    xs = sorted(xs)
    i = min(len(xs) - 1, max(0, int(math.ceil(q * len(xs))) - 1))
    return xs[i]


def rnd(x, nd=2):
    return None if x is None else round(x, nd)


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def parse_ping(path):
    """[(unix time or None, rtt_ms)] of the replies, and the number of requests."""
    out, sent = [], 0
    try:
        with open(path) as f:
            for line in f:
                m = re.search(r"icmp_seq=(\d+).*time=([0-9.]+)", line)
                if m:
                    ts = re.match(r"\[([0-9.]+)\]", line)
                    out.append((float(ts.group(1)) if ts else None, float(m.group(2))))
                    sent = max(sent, int(m.group(1)))
                m = re.search(r"(\d+) packets transmitted", line)
                if m:
                    sent = int(m.group(1))
    except OSError:
        pass
    return out, sent


def first_wall(path):
    """Unix time of the trace's start (its first sample carries it)."""
    try:
        with open(path) as f:
            return json.loads(f.readline()).get("wall")
    except (OSError, ValueError):
        return None


def read_trace(path):
    rows = []
    try:
        with open(path) as f:
            for line in f:
                try:
                    rows.append(json.loads(line))
                except ValueError:
                    pass  # the last line of a killed tracer may be cut
    except OSError:
        pass
    return rows


def server_links(rec):
    """{link index: members} of the server's view in one sample."""
    out = {}
    srv = rec.get("server") or {}
    for l in srv.get("links") or []:
        m = re.match(r"\d+\.\d+\.(\d+)\.\d+", str(l.get("local_ip", "")))
        if m:
            out[int(m.group(1))] = l
    return out


def flat(prefix, d, out):
    for k, v in d.items():
        if isinstance(v, bool):
            continue
        if isinstance(v, (int, float)):
            out[prefix + k] = v
        elif isinstance(v, dict):
            flat(prefix + k + ".", v, out)


def series(trace, n_links, data_key):
    """Per-sample rates (Mbit/s) from counter deltas: a list of dicts."""
    out = []
    prev = None
    for rec in trace:
        row = {"t": rec["t"]}
        br = rec.get("bridges") or []
        for k in range(n_links):
            b = br[k] if k < len(br) and br[k] else None
            if b:
                row["wire%d" % k] = b[data_key]["bytes"]
                row["wire_rev%d" % k] = b["ba" if data_key == "ab" else "ab"]["bytes"]
                row["queued%d" % k] = b[data_key]["queued"]
                row["lost%d" % k] = b[data_key]["lost"] + b[data_key]["queue_full"]
        dev = rec.get("dev") or {}
        inner = dev.get("bh0" if data_key == "ab" else "cin0")
        if inner:
            row["inner"] = inner[0]
        for k, l in server_links(rec).items():
            flat("srv%d." % k, l, row)
        peer = rec.get("peer") or {}
        for l in peer.get("links") or []:
            flat("peer%d." % l.get("link", 0), l, row)
        for key in ("rebuilt", "duplicates", "inner_delivered", "inner_read", "sort_waiting", "sort_released_late",
                    "sort_skipped"):
            if key in peer:
                row["peer." + key] = peer[key]
        if rec.get("events"):
            row["event"] = ";".join(e["cmd"] for e in rec["events"])
        rates = {}
        if prev:
            dt = row["t"] - prev["t"]
            for key in list(row):
                counter = key.startswith("wire") or key == "inner" or (key.startswith("peer") and key.endswith("_bytes"))
                if counter and key in prev and dt > 0:
                    rates[key + "_mbit"] = (row[key] - prev[key]) * 8 / dt / 1e6
        row.update(rates)
        out.append(row)
        prev = row
    return out


def mean_rate(rows, key, t0, t1):
    """Mean of a counter's rate over [t0, t1] (Mbit/s), from the first and last sample inside."""
    inside = [r for r in rows if t0 <= r["t"] <= t1 and key in r]
    if len(inside) < 2 or inside[-1]["t"] <= inside[0]["t"]:
        return None
    return (inside[-1][key] - inside[0][key]) * 8 / (inside[-1]["t"] - inside[0]["t"]) / 1e6


def cmd_run(a):
    sc = json.load(open(os.path.join(a.run_dir, "scenario.json")))
    links = sc["links"]
    n = len(links)
    link_sum = sum(l["rate_mbit"] for l in links)
    base = os.path.join(a.run_dir, a.name)
    try:
        ip = json.load(open(base + ".iperf.json"))
    except (OSError, ValueError) as ex:
        print("no iperf3 report: %s" % ex, file=sys.stderr)
        return 1
    if ip.get("error") or "sum_received" not in ip.get("end", {}):
        print("iperf3: %s" % ip.get("error"), file=sys.stderr)
        return 1
    end = ip["end"]
    secs = end["sum_received"]["seconds"]
    goodput = end["sum_received"]["bits_per_second"] / 1e6
    omit = ip.get("start", {}).get("test_start", {}).get("omit", 0)
    trace = read_trace(base + ".trace.jsonl")
    data_key = "ab" if a.dir == "up" else "ba"
    rows = series(trace, n, data_key)
    t0, t1 = omit + 0.3, omit + secs
    link_mbit = [mean_rate(rows, "wire%d" % k, t0, t1) or 0.0 for k in range(n)]
    total = sum(link_mbit)
    pings, sent = parse_ping(base + ".ping")
    rtts = [r for _, r in pings]
    rec = {
        "scenario": sc["scenario"], "name": a.name, "cc": a.cc, "dir": a.dir, "flows": a.flows, "repeat": a.repeat,
        "settings": sc.get("settings", ""), "link_rates": [l["rate_mbit"] for l in links],
        "link_rtts": [l["rtt_ms"] for l in links], "seconds": secs, "goodput_mbit": round(goodput, 2),
        "goodput_pct": round(100 * goodput / link_sum, 1),
        "retransmits": end.get("sum_sent", {}).get("retransmits"),
        "cc_used": end.get("sender_tcp_congestion"),
        "link_mbit": [round(x, 2) for x in link_mbit],
        "link_share_pct": [round(100 * x / total, 1) if total else 0 for x in link_mbit],
        "link_use_pct": [round(100 * x / l["rate_mbit"], 1) for x, l in zip(link_mbit, links)],
        "ping_sent": sent, "ping_received": len(rtts),
        "ping_median_ms": rnd(median(rtts)), "ping_p99_ms": rnd(quantile(rtts, 0.99)),
        "samples": len(trace),
        "sample_gaps_over_200ms": sum(1 for p, q in zip(trace, trace[1:]) if q["t"] - p["t"] > 0.2),
    }
    lat = [b[data_key]["late_p99_us"] for b in (trace[-1].get("bridges") or []) if b] if trace else []
    rec["bridge_late_p99_us"] = max(lat) if lat else None
    if sc["scenario"] == "failover":
        ev = [e for r in trace for e in r.get("events", [])]
        if len(ev) >= 1:
            t_fail = ev[0]["at"]
            t_back = ev[1]["at"] if len(ev) > 1 else None
            level = mean_rate(rows, "inner", t_fail - FAIL_WINDOW_BEFORE, t_fail)
            rec["level_before_mbit"] = round(level, 2) if level else None
            rec["recovery_s"] = None
            below = 0.0
            if level:
                for i, r in enumerate(rows):
                    if r["t"] < t_fail or (t_back and r["t"] > t_back):
                        continue
                    ahead = mean_rate(rows, "inner", r["t"], r["t"] + RECOVERY_HOLD)
                    if ahead is not None and ahead >= level / 2 and rec["recovery_s"] is None:
                        rec["recovery_s"] = round(max(0.0, r["t"] - t_fail), 2)
                    rm = r.get("inner_mbit")
                    if rm is not None and rm < level / 2 and i:
                        below += r["t"] - rows[i - 1]["t"]
                rec["below_half_s"] = round(below, 2)
                if rec["recovery_s"] is None and t_back:
                    # Not back while the link was dead: the figure is a lower bound.
                    rec["recovery_s"] = round(t_back - t_fail, 2)
                    rec["recovery_capped"] = True
            if t_back:
                end_t = rows[-1]["t"] if rows else t_back
                shares = [mean_rate(rows, "wire%d" % k, t_back + SHARE_SETTLE, min(end_t, omit + secs))
                          for k in range(n)]
                tot = sum(x or 0 for x in shares)
                rec["fail_share_pct"] = round(100 * (shares[a.fail_link] or 0) / tot, 1) if tot else 0.0
                pre = [mean_rate(rows, "wire%d" % k, t_fail - FAIL_WINDOW_BEFORE, t_fail) for k in range(n)]
                tot = sum(x or 0 for x in pre)
                rec["fail_share_before_pct"] = round(100 * (pre[a.fail_link] or 0) / tot, 1) if tot else 0.0
    # The trace as a table: one row per sample, one column per series.
    keys = []
    for r in rows:
        for k in r:
            if k not in keys:
                keys.append(k)
    with open(base + ".csv", "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=keys)
        w.writeheader()
        for r in rows:
            w.writerow(r)
    print(json.dumps(rec, separators=(",", ":")))
    return 0


def cmd_line(_a):
    r = json.loads(sys.stdin.read())
    extra = ""
    if r.get("recovery_s") is not None:
        extra = "; back above half after %s%.2f s; failed link's share %s %% after it returned (%s %% before)" % (
            ">" if r.get("recovery_capped") else "", r["recovery_s"], r.get("fail_share_pct"),
            r.get("fail_share_before_pct"))
    print("[%s] %-18s %6.1f Mbit/s = %5.1f %% of the sum; links %s Mbit/s; ping %s/%s ms (median/p99)%s" % (
        r["scenario"], r["name"], r["goodput_mbit"], r["goodput_pct"], "/".join("%.1f" % x for x in r["link_mbit"]),
        r.get("ping_median_ms"), r.get("ping_p99_ms"), extra))
    return 0


def fmt(x, nd=1):
    return "-" if x is None else ("%.*f" % (nd, x))


def cmd_table(a):
    runs = []
    try:
        with open(os.path.join(a.out, "runs.jsonl")) as f:
            runs = [json.loads(l) for l in f if l.strip()]
    except OSError:
        pass
    wanted = a.scenarios.split() if a.scenarios else sorted({r["scenario"] for r in runs})
    groups = {}
    for r in runs:
        groups.setdefault((r["scenario"], r["cc"], r["dir"], r["flows"]), []).append(r)
    figures = {"out": a.out, "commit": os.environ.get("BENCH_COMMIT"), "command": os.environ.get("BENCH_COMMAND"),
               "settings": runs[0].get("settings", "") if runs else "", "goals": GOALS, "scenarios": {}}
    base_med = {}
    lines = []

    def row_figs(rs):
        rs = sorted(rs, key=lambda r: r["repeat"])
        pct = [r["goodput_pct"] for r in rs]
        f = {"repeats": len(rs), "goodput_pct": pct, "goodput_pct_median": median(pct),
             "goodput_mbit_median": median([r["goodput_mbit"] for r in rs]),
             "link_mbit_median": [median([r["link_mbit"][k] for r in rs]) for k in range(len(rs[0]["link_mbit"]))],
             "link_share_pct_median": [median([r["link_share_pct"][k] for r in rs])
                                       for k in range(len(rs[0]["link_share_pct"]))],
             "ping_median_ms": median([r.get("ping_median_ms") for r in rs]),
             "ping_p99_ms": median([r.get("ping_p99_ms") for r in rs]),
             "retransmits_median": median([r.get("retransmits") for r in rs]),
             "first_to_last_pct": round(100 * (pct[-1] - pct[0]) / pct[0], 1) if len(pct) > 1 and pct[0] else None}
        if rs[0]["scenario"] == "failover":
            f["recovery_s"] = [r.get("recovery_s") for r in rs]
            f["recovery_capped"] = [bool(r.get("recovery_capped")) for r in rs]
            f["recovery_s_median"] = median(f["recovery_s"])
            f["fail_share_pct_median"] = median([r.get("fail_share_pct") for r in rs])
            f["fail_share_before_pct_median"] = median([r.get("fail_share_before_pct") for r in rs])
        return f

    order = ["base", "loss", "failover", "latency", "diverse"]
    for sc in sorted(wanted, key=lambda s: order.index(s) if s in order else 99):
        src = sc
        if sc == "latency" and not any(k[0] == "latency" for k in groups):
            src = "base"  # measured during base's runs
        keys = sorted(k for k in groups if k[0] == src)
        scen = {"goal": GOALS.get(sc), "rows": []}
        figures["scenarios"][sc] = scen
        lines.append("")
        lines.append("== %s: %s" % (sc, GOALS.get(sc, "")))
        if not keys:
            lines.append("   (no runs)")
            continue
        rates = groups[keys[0]][0]["link_rates"]
        rtts = groups[keys[0]][0]["link_rtts"]
        lines.append("   links %s Mbit/s, round trips %s ms%s" % (
            "/".join(map(str, rates)), "/".join(map(str, rtts)),
            ("; server settings: " + groups[keys[0]][0]["settings"]) if groups[keys[0]][0].get("settings") else ""))
        if sc == "latency":
            scjson = {}
            try:
                scjson = json.load(open(os.path.join(a.out, src, "scenario.json")))
            except (OSError, ValueError):
                pass
            idle, _ = parse_ping(os.path.join(a.out, src, "unloaded.ping"))
            idle = [r for _, r in idle]
            link_rtt = []
            for l in scjson.get("links", []):
                p, _ = parse_ping(os.path.join(a.out, src, l["ping"]))
                link_rtt.append(median([r for _, r in p]))
            fastest = min([x for x in link_rtt if x is not None], default=None)
            im, ip99 = median(idle), quantile(idle, 0.99)
            ok = im is not None and fastest is not None and im <= fastest + 2
            scen.update({"idle_ping_median_ms": im, "idle_ping_p99_ms": ip99, "link_rtt_ms": link_rtt,
                         "fastest_link_rtt_ms": fastest, "idle_ok": ok})
            lines.append("   idle ping through the tunnel: median %s ms, p99 %s ms; bare links %s ms; goal <= %s ms: %s" %
                         (fmt(im, 2), fmt(ip99, 2), "/".join(fmt(x, 2) for x in link_rtt),
                          fmt(fastest + 2 if fastest is not None else None, 2), "ok" if ok else "MISSED"))
            lines.append("   %-6s %-4s %5s %14s %14s" % ("cc", "dir", "flows", "loaded median", "loaded p99"))
            for k in keys:
                f = row_figs(groups[k])
                scen["rows"].append({"cc": k[1], "dir": k[2], "flows": k[3], "ping_median_ms": f["ping_median_ms"],
                                     "ping_p99_ms": f["ping_p99_ms"]})
                lines.append("   %-6s %-4s %5d %11s ms %11s ms" % (k[1], k[2], k[3], fmt(f["ping_median_ms"], 1),
                                                                  fmt(f["ping_p99_ms"], 1)))
            continue
        if sc == "failover":
            lines.append("   %-6s %-4s %5s %9s %12s %18s %14s %s" % ("cc", "dir", "flows", "goodput", "back > half",
                                                                    "failed link share", "repeats (s)", "goal"))
        else:
            lines.append("   %-6s %-4s %5s %9s %9s %-20s %-22s %10s %s" % (
                "cc", "dir", "flows", "goodput", "Mbit/s", "per link Mbit/s", "repeats %", "1st->last", "goal"))
        for k in keys:
            f = row_figs(groups[k])
            f.update({"cc": k[1], "dir": k[2], "flows": k[3]})
            med = f["goodput_pct_median"]
            if sc == "base":
                base_med[k[1:]] = med
                ok = med >= 90 and (f["first_to_last_pct"] is None or f["first_to_last_pct"] > -10)
                verdict = ("ok" if med >= 95 else "ok (not stretch)") if ok else "MISSED"
            elif sc == "loss":
                ref = base_med.get(k[1:])
                f["of_loss_free_pct"] = round(100 * med / ref, 1) if ref else None
                ok = ref is not None and med >= 0.85 * ref
                verdict = ("%s %% of loss-free: %s" % (fmt(f["of_loss_free_pct"]), "ok" if ok else "MISSED")) \
                    if ref else "no loss-free figure in this run"
            elif sc == "failover":
                fair = 100.0 / len(rates)
                rec_ok = f["recovery_s_median"] is not None and f["recovery_s_median"] <= 1.0
                share_ok = (f["fail_share_pct_median"] or 0) >= fair / 2
                ok = rec_ok and share_ok
                verdict = "ok" if ok else "MISSED" + ("" if rec_ok else " (recovery)") + (
                    "" if share_ok else " (share)")
            else:
                ok = med >= 85
                verdict = "ok" if ok else "MISSED"
            f["ok"] = ok
            scen["rows"].append(f)
            if sc == "failover":
                lines.append("   %-6s %-4s %5d %7s %% %10s s %9s %% (%s %%) %14s %s" % (
                    k[1], k[2], k[3], fmt(med),
                    (">" if 2 * sum(f["recovery_capped"]) > len(f["recovery_capped"]) else "") +
                    fmt(f["recovery_s_median"], 2), fmt(f["fail_share_pct_median"]),
                    fmt(f["fail_share_before_pct_median"]),
                    "/".join((">" if c else "") + fmt(x, 2) for x, c in zip(f["recovery_s"], f["recovery_capped"])),
                    verdict))
            else:
                lines.append("   %-6s %-4s %5d %7s %% %9s %-20s %-22s %9s %% %s" % (
                    k[1], k[2], k[3], fmt(med), fmt(f["goodput_mbit_median"]),
                    "/".join(fmt(x) for x in f["link_mbit_median"]), "/".join(fmt(x) for x in f["goodput_pct"]),
                    fmt(f["first_to_last_pct"]), verdict))
    late = [r.get("bridge_late_p99_us") for r in runs if r["scenario"] in [k[0] for k in groups]]
    late = [x for x in late if x is not None]
    gaps = sum(r.get("sample_gaps_over_200ms", 0) for r in runs)
    if late:
        figures["bridge_late_p99_us_median"] = median(late)
        figures["bridge_late_p99_us_max"] = max(late)
        lines.append("")
        lines.append("bridge timing: frames left their due time late by at most %s us at p99 (median of runs; "
                     "worst run %s us); trace samples more than 200 ms apart: %d" % (
                         fmt(median(late), 0), fmt(max(late), 0), gaps))
    charts = draw_charts(a.out, runs, wanted)
    figures["charts"] = charts
    with open(os.path.join(a.out, "figures.json"), "w") as f:
        json.dump(figures, f, indent=1)
    if figures["commit"]:
        print("bonding bench of %s; server settings: %s; %s" % (figures["commit"], figures["settings"] or "defaults",
                                                               figures["command"] or ""))
    print("\n".join(lines))
    print("")
    for c in charts:
        print("chart: %s" % c)
    print("figures: %s" % os.path.join(a.out, "figures.json"))
    return 0


def draw_charts(out, runs, wanted):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("(no charts: python3-matplotlib is missing)", file=sys.stderr)
        return []
    paths = []
    for sc in wanted:
        rs = sorted([r for r in runs if r["scenario"] == sc and r["repeat"] == 1],
                    key=lambda r: (r["cc"], r["dir"], r["flows"]))
        if not rs:
            continue
        fig, axes = plt.subplots(len(rs), 3, figsize=(18, 2.6 * len(rs)), squeeze=False)
        for row, r in zip(axes, rs):
            path = os.path.join(out, sc, r["name"] + ".csv")
            try:
                with open(path) as f:
                    data = list(csv.DictReader(f))
            except OSError:
                continue
            t = [float(d["t"]) for d in data]
            n = len(r["link_rates"])

            def col(name):
                return [float(d[name]) if d.get(name) not in (None, "") else float("nan") for d in data]

            ax = row[0]
            for k in range(n):
                ax.plot(t, col("wire%d_mbit" % k), lw=0.8,
                        label="link %d (%s Mbit/s, %s ms)" % (k, r["link_rates"][k], r["link_rtts"][k]))
            if "inner_mbit" in data[0]:
                ax.plot(t, col("inner_mbit"), lw=0.8, color="black", alpha=0.6, label="tunnel delivered")
            for d in data:
                if d.get("event"):
                    ax.axvline(float(d["t"]), color="red", lw=0.8, ls="--")
            ax.set_title("%s %s %s, %d flow%s: %.1f %% of the sum" % (
                sc, r["cc"], r["dir"], r["flows"], "s" if r["flows"] > 1 else "", r["goodput_pct"]), fontsize=9)
            ax.set_ylabel("Mbit/s on the wire")
            ax.legend(fontsize=6, loc="upper right")
            # The server's control of the data direction: what it sends is up_*, what it receives down_*.
            side = "up" if r["dir"] == "down" else "down"
            ax = row[1]
            for k in range(n):
                for member, ls in (("_lim", "-"), ("_real", ":")):
                    name = "srv%d.%s%s" % (k, side, member)
                    if name in data[0]:
                        ax.plot(t, col(name), lw=0.8, ls=ls, color="C%d" % k, label="link %d %s%s" % (k, side, member))
            ax.set_title("server's view (%s_lim solid, %s_real dotted)" % (side, side), fontsize=9)
            ax.legend(fontsize=6, loc="upper right")
            ax = row[2]
            for k in range(n):
                name = "srv%d.%s_drops" % (k, side)
                if name in data[0]:
                    ax.plot(t, col(name), lw=0.8, color="C%d" % k, label="link %d %s_drops" % (k, side))
            ax.set_ylabel("drops (server's units)", fontsize=7)
            ax.legend(fontsize=6, loc="upper left")
            # Time scales on the right: the client's reordering hold per link and
            # the server's ping time per link (ms).
            ax2 = ax.twinx()
            for k in range(n):
                name = "peer%d.hold_us" % k
                if name in data[0]:
                    ax2.plot(t, [x / 1000 for x in col(name)], lw=0.6, ls="--", color="C%d" % k,
                             label="link %d client hold" % k)
            pings, _ = parse_ping(os.path.join(out, sc, r["name"] + ".ping"))
            wall = first_wall(os.path.join(out, sc, r["name"] + ".trace.jsonl"))
            if wall and pings and pings[0][0]:
                ax2.plot([p - wall for p, _ in pings], [q for _, q in pings], lw=0.5, color="grey",
                         label="ping through the tunnel")
            ax2.set_ylabel("ms", fontsize=7)
            ax2.tick_params(labelsize=7)
            ax2.legend(fontsize=6, loc="upper right")
            ax.set_title("server's drop figures (solid); client's hold (dashed), ping (grey): ms", fontsize=9)
            for ax in row:
                ax.set_xlabel("s", fontsize=8)
                ax.tick_params(labelsize=7)
        fig.tight_layout()
        p = os.path.join(out, sc + ".png")
        fig.savefig(p, dpi=80)
        plt.close(fig)
        paths.append(p)
    return paths


def load_runs(out):
    try:
        with open(os.path.join(out, "runs.jsonl")) as f:
            return [json.loads(l) for l in f if l.strip()]
    except OSError:
        return []


def cmd_compare(a):
    """Median goodput (and failover recovery) of two result directories side by side."""
    sides = []
    for d in (a.a, a.b):
        runs = load_runs(d)
        g = {}
        for r in runs:
            g.setdefault((r["scenario"], r["cc"], r["dir"], r["flows"]), []).append(r)
        label = runs[0].get("settings") if runs and runs[0].get("settings") else "defaults"
        sides.append((d, label, g))
    print("A: %s (%s)" % (sides[0][0], sides[0][1]))
    print("B: %s (%s)" % (sides[1][0], sides[1][1]))
    print("%-9s %-6s %-4s %5s %10s %10s %8s %12s %12s" % ("scenario", "cc", "dir", "flows", "A goodput", "B goodput",
                                                          "B - A", "A recovery", "B recovery"))
    order = ["base", "loss", "failover", "diverse"]
    keys = sorted(set(sides[0][2]) | set(sides[1][2]),
                  key=lambda k: (order.index(k[0]) if k[0] in order else 9, k[1], k[2], k[3]))
    for k in keys:
        va = median([r["goodput_pct"] for r in sides[0][2].get(k, [])])
        vb = median([r["goodput_pct"] for r in sides[1][2].get(k, [])])
        ra = median([r.get("recovery_s") for r in sides[0][2].get(k, [])])
        rb = median([r.get("recovery_s") for r in sides[1][2].get(k, [])])
        print("%-9s %-6s %-4s %5d %8s %% %8s %% %8s %10s s %10s s" % (
            k[0], k[1], k[2], k[3], fmt(va), fmt(vb), fmt(vb - va if va is not None and vb is not None else None),
            fmt(ra, 2), fmt(rb, 2)))
    return 0


def cmd_demo(a):
    """Per-link split of the demo's two iperf3 runs, from braidpeer's per-link byte counters."""
    rates = [float(x) for x in a.rates.split()]
    n = len(rates)
    result = {}
    for d, path in (("up", a.up), ("down", a.down)):
        rows = series(read_trace(path), n, "ab" if d == "up" else "ba")
        key = "sent_bytes" if d == "up" else "received_bytes"
        have = [r for r in rows if all("peer%d.%s" % (k, key) in r for k in range(n))]
        if len(have) < 2:
            result[d] = None
            continue
        secs = have[-1]["t"] - have[0]["t"]
        per = [(have[-1]["peer%d.%s" % (k, key)] - have[0]["peer%d.%s" % (k, key)]) * 8 / 1e6 / a.seconds
               for k in range(n)]
        tot = sum(per)
        result[d] = {"rows": have, "mbit": per, "share": [100 * x / tot if tot else 0 for x in per], "secs": secs}
        print("  per link %-4s (tunnel bytes %s by the client, Mbit/s over %g s): %s" % (
            d, "sent" if d == "up" else "received", a.seconds, ", ".join("link %d (%g): %.1f = %.0f %%" % (k, rates[k], per[k], result[d]["share"][k])
                                    for k in range(n))))
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("  (no chart: python3-matplotlib is missing)")
        return 0
    fig, axes = plt.subplots(2, 1, figsize=(10, 6), squeeze=False)
    for ax, d in zip(axes[:, 0], ("up", "down")):
        r = result.get(d)
        if not r:
            continue
        key = "sent_bytes" if d == "up" else "received_bytes"
        t = [x["t"] for x in r["rows"]]
        total = None
        for k in range(n):
            v = [x.get("peer%d.%s_mbit" % (k, key), float("nan")) for x in r["rows"]]
            v = smooth(v, 5)
            total = v if total is None else [p + q for p, q in zip(total, v)]
            ax.plot(t, v, lw=1, label="link %d (%g Mbit/s): %.1f Mbit/s, %.0f %%" % (k, rates[k], r["mbit"][k],
                                                                                  r["share"][k]))
        ax.plot(t, total, lw=1, color="black", alpha=0.6, label="all links")
        ax.set_title("%s (%s)" % ("client -> server" if d == "up" else "server -> client", a.cc), fontsize=10)
        ax.set_ylabel("Mbit/s (0.5 s mean)")
        ax.set_xlabel("s")
        ax.legend(fontsize=7, loc="lower right")
    fig.tight_layout()
    fig.savefig(a.chart, dpi=80)
    plt.close(fig)
    print("  chart of the per-link split: %s" % a.chart)
    return 0


def smooth(v, w):
    out = []
    for i in range(len(v)):
        win = [x for x in v[max(0, i - w + 1):i + 1] if x == x]
        out.append(sum(win) / len(win) if win else float("nan"))
    return out


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("run")
    r.add_argument("run_dir")
    r.add_argument("name")
    r.add_argument("--cc", required=True)
    r.add_argument("--dir", required=True, choices=("up", "down"))
    r.add_argument("--flows", type=int, required=True)
    r.add_argument("--repeat", type=int, required=True)
    r.add_argument("--fail-at", type=float)
    r.add_argument("--fail-back", type=float)
    r.add_argument("--fail-link", type=int, default=1)
    sub.add_parser("line")
    c = sub.add_parser("compare")
    c.add_argument("a")
    c.add_argument("b")
    d = sub.add_parser("demo")
    d.add_argument("--up", required=True)
    d.add_argument("--down", required=True)
    d.add_argument("--rates", required=True)
    d.add_argument("--seconds", type=float, default=10)
    d.add_argument("--cc", default="")
    d.add_argument("--chart", required=True)
    t = sub.add_parser("table")
    t.add_argument("out")
    t.add_argument("--scenarios", default="")
    a = ap.parse_args()
    return {"run": cmd_run, "line": cmd_line, "table": cmd_table, "demo": cmd_demo, "compare": cmd_compare}[a.cmd](a)


if __name__ == "__main__":
    sys.exit(main())
