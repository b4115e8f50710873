#!/usr/bin/env python3
"""Turns the records of bench/run into its table (printed and written as Markdown) and a plot
of the latency percentiles against the number of clients (SVG, written by hand).

Usage: report.py RECORDS.tsv RESULTS.md LATENCY.svg
"""
import math
import sys
from collections import defaultdict

OPERATIONS = [("read4k", "4 KiB reads"), ("write4k", "4 KiB writes"),
              ("write4k-audit", "4 KiB writes, audit on"), ("read16", "16-byte reads")]
# The goals, as ratios measured in the same run.
ECHO_GOALS = {("linux", "read4k", 1): 0.8, ("linux", "read4k", 64): 0.9,
              ("win", "read4k", 1): 0.7}
# Durable writes against the flush-per-write rate, by clients. Wine's figures are set against
# Wine's own echo only: every socket call there goes through the Wine server.
FLUSH_GOALS = {1: 0.6, 16: 0.8, 64: 0.8}
IDLE_GOAL_MIB = 64
PLATFORM_NAMES = {"linux": "Linux", "win": "Windows (Wine)"}


class Records:
    def __init__(self, path):
        self.system = defaultdict(dict)
        self.load = {}  # (platform, label, clients) -> (rps, p50, p99, p999)
        self.cost = {}  # (platform, label, clients) -> (system calls, context switches) per request
        self.vx = {}  # (platform, size) -> (encodes/s, decodes/s)
        self.flush = defaultdict(list)  # platform -> [(when, rate, p50, p99, p999)]
        self.rss = defaultdict(list)  # platform -> [(state, KiB)]
        self.soak = {}
        self.stop = {}
        with open(path, encoding="utf-8") as lines:
            for line in lines:
                self.add(line.rstrip("\n").split("\t"))

    def add(self, f):
        kind = f[0]
        if kind == "system":
            self.system[f[1]][f[2]] = f[3] if len(f) > 3 else ""
        elif kind == "load":
            self.load[(f[1], f[2], int(f[3]))] = tuple(float(x) for x in f[4:8])
        elif kind == "cost":
            self.cost[(f[1], f[2], int(f[3]))] = (f[4], f[5])
        elif kind == "vx":
            self.vx[(f[1], int(f[2]))] = (float(f[3]), float(f[4]))
        elif kind == "flush":
            self.flush[f[1]].append((f[2],) + tuple(float(x) for x in f[3:7]))
        elif kind == "rss":
            self.rss[f[1]].append((f[2], int(f[3])))
        elif kind == "soak":
            self.soak[f[1]] = (int(f[2]), int(f[3]), float(f[4]))
        elif kind == "stop":
            self.stop[f[1]] = f[2]

    def platforms(self):
        seen = []
        for platform, _, _ in self.load:
            if platform not in seen:
                seen.append(platform)
        return seen

    def flush_rate(self, platform):
        """The bound of durable writes: the mean of the rates taken around the writes."""
        rates = [rate for _, rate, _, _, _ in self.flush.get(platform, [])]
        return sum(rates) / len(rates) if rates else 0

    def clients(self, platform, label):
        return sorted(c for p, l, c in self.load if p == platform and l == label)


def costs(r, key):
    """System calls and context switches per request, as two cells."""
    calls, switches = r.cost.get(key, ("-", "-"))
    return f"{calls} | {switches}"


def us_per(rate):
    return 1e6 / rate if rate else float("inf")


def ceilings(r, platform):
    """What the single worker's envelope work alone allows, per operation (requests/s): a
    read makes the data envelope and the answer's outer envelope, a write opens the data
    envelope and makes the small answer's outer envelope."""
    enc4k, dec4k = r.vx.get((platform, 4096), (0, 0))
    enc16, _ = r.vx.get((platform, 16), (0, 0))
    if not (enc4k and dec4k and enc16):
        return {}
    return {
        "read4k": 1e6 / (2 * us_per(enc4k)),
        "write4k": 1e6 / (us_per(dec4k) + us_per(enc16)),
        "read16": 1e6 / (2 * us_per(enc16)),
    }


def verdict(ratio, goal):
    return f"≥ {goal:.2f}: {'met' if ratio >= goal else 'MISSED'}"


def figure(x):
    return f"{x:,.0f}"


def main_table(r):
    head = ("| build | operation | clients | req/s | p50 ms | p99 ms | p99.9 ms | calls/req | "
            "switches/req | echo req/s | ÷ echo | bound | bound req/s | ÷ bound | goal |")
    rows = [head, "|" + "---|" * 15]
    for platform in r.platforms():
        envelope = ceilings(r, platform)
        flush = r.flush_rate(platform)
        for op, name in OPERATIONS:
            for clients in r.clients(platform, op):
                rps, p50, p99, p999 = r.load[(platform, op, clients)]
                echo_op = "echo-write4k" if op.startswith("write4k") else "echo-read4k"
                echo = r.load.get((platform, echo_op, clients), (0,))[0]
                if op.startswith("write4k"):
                    bound_name, bound = "flush per write", flush
                else:
                    bound_name, bound = "worker envelopes", envelope.get(op, 0)
                goals = []
                if (platform, op, clients) in ECHO_GOALS:
                    goals.append("÷ echo " + verdict(rps / echo, ECHO_GOALS[(platform, op, clients)]))
                if op == "write4k" and bound and clients in FLUSH_GOALS:
                    goals.append("÷ bound " + verdict(rps / bound, FLUSH_GOALS[clients]))
                rows.append(
                    f"| {PLATFORM_NAMES.get(platform, platform)} | {name} | {clients} | "
                    f"{figure(rps)} | {p50:.3f} | {p99:.3f} | {p999:.3f} | "
                    f"{costs(r, (platform, op, clients))} | {figure(echo)} | {rps / echo if echo else 0:.2f} | {bound_name} | "
                    f"{figure(bound)} | {rps / bound if bound else 0:.2f} | "
                    f"{'; '.join(goals) or '—'} |")
    return rows


def limits_table(r):
    rows = ["| build | limit | figure |", "|---|---|---|"]
    for platform in r.platforms():
        name = PLATFORM_NAMES.get(platform, platform)
        for op in ("read4k", "write4k"):
            for clients in r.clients(platform, "echo-" + op):
                rps, p50, p99, p999 = r.load[(platform, "echo-" + op, clients)]
                what = "read" if op == "read4k" else "write"
                calls, switches = r.cost.get((platform, "echo-" + op, clients), ("-", "-"))
                rows.append(f"| {name} | minimal TPKT echo, 4 KiB {what} frames, {clients} "
                            f"client(s) | {figure(rps)} req/s; p50 {p50:.3f}, p99 {p99:.3f}, "
                            f"p99.9 {p999:.3f} ms; per request {calls} system calls, "
                            f"{switches} context switches |")
        for when, rate, p50, p99, p999 in r.flush.get(platform, []):
            rows.append(f"| {name} | 4 KiB write + flush to the medium, one at a time, {when} "
                        f"the service's writes | {figure(rate)} writes/s; p50 {p50:.3f}, "
                        f"p99 {p99:.3f}, p99.9 {p999:.3f} ms |")
        for size in (4096, 16):
            if (platform, size) in r.vx:
                enc, dec = r.vx[(platform, size)]
                rows.append(f"| {name} | envelope of {size} bytes: encode, decode | "
                            f"{us_per(enc):.1f} µs + {us_per(dec):.1f} µs = "
                            f"{us_per(enc) + us_per(dec):.1f} µs |")
        for op, rate in ceilings(r, platform).items():
            rows.append(f"| {name} | the worker's envelope calls alone, {op} | "
                        f"{figure(rate)} req/s |")
    return rows


def memory_table(r):
    rows = ["| build | state | resident MiB | note |", "|---|---|---|---|"]
    for platform in r.platforms():
        name = PLATFORM_NAMES.get(platform, platform)
        states = dict(r.rss.get(platform, []))
        for state, kib in r.rss.get(platform, []):
            note = ""
            if state.startswith("idle-"):
                note = f"goal < {IDLE_GOAL_MIB} MiB: " + ("met" if kib / 1024 < IDLE_GOAL_MIB
                                                        else "MISSED")
            if state == "after soak" and platform in r.soak:
                clients, ms, rps = r.soak[platform]
                base = states.get("after first run")
                grew = f"; {(kib - base) / 1024:+.1f} MiB since the first run" if base else ""
                note = f"mixed requests, {clients} clients, {ms / 1000:.0f} s at {figure(rps)} req/s{grew}"
            rows.append(f"| {name} | {state.replace('idle-', 'idle clients: ')} | "
                        f"{kib / 1024:.1f} | {note} |")
        if platform in r.stop:
            rows.append(f"| {name} | stop by SIGINT (console event) | | {r.stop[platform]} |")
    return rows


def machine_lines(r):
    s = r.system["all"]
    lines = [f"Date: {s.get('date', '?')}; commit {s.get('commit', '?')}; {s.get('settings', '')}; "
             f"whole run {s.get('seconds', '?')} s.",
             f"Machine: {s.get('nproc', '?')} processors ({s.get('cpu', '?')}), "
             f"{s.get('memory', '?')} memory, {s.get('kernel', '?')}; load average (1, 5, 15 "
             f"min) {s.get('load before', '?')} before the run, {s.get('load after', '?')} after."]
    for platform in r.platforms():
        extra = r.system.get(platform, {})
        text = f"{PLATFORM_NAMES.get(platform, platform)}: demo folder on {extra.get('filesystem', '?')}"
        if "wine" in extra:
            text += f", {extra['wine']}"
        lines.append(text + ".")
    return lines


def svg_plot(r):
    """Latency percentiles against clients, one panel per build, both axes logarithmic."""
    platforms = r.platforms()
    panel_w, panel_h, left, top, gap = 420, 320, 70, 56, 60
    width = left + len(platforms) * (panel_w + gap) + 150
    height = top + panel_h + 80
    series = [("read4k", "4 KiB reads", "#1f77b4"), ("write4k", "4 KiB writes", "#d62728"),
              ("read16", "16-byte reads", "#2ca02c"), ("echo-read4k", "echo, 4 KiB reads", "#7f7f7f")]
    percentiles = [(4, "p50", ""), (5, "p99", "6,4"), (6, "p99.9", "2,3")]
    values = [v for key, v in r.load.items() for v in v[1:]]
    low = 10 ** math.floor(math.log10(max(min(v for v in values if v > 0), 1e-3)))
    high = 10 ** math.ceil(math.log10(max(values)))
    clients = sorted({c for _, _, c in r.load})
    x_low, x_high = math.log2(clients[0]), math.log2(clients[-1]) or 1

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{left}" y="20" font-size="15">Latency percentiles against the number of '
           f'clients (ms, logarithmic)</text>']
    for index, platform in enumerate(platforms):
        x0 = left + index * (panel_w + gap)

        def px(c):
            span = x_high - x_low or 1
            return x0 + 20 + (math.log2(c) - x_low) / span * (panel_w - 40)

        def py(ms):
            ms = max(ms, low)
            return top + panel_h - (math.log10(ms) - math.log10(low)) / (
                math.log10(high) - math.log10(low)) * panel_h

        out.append(f'<rect x="{x0}" y="{top}" width="{panel_w}" height="{panel_h}" '
                   f'fill="none" stroke="#444"/>')
        out.append(f'<text x="{x0 + panel_w / 2}" y="{top - 8}" text-anchor="middle">'
                   f'{PLATFORM_NAMES.get(platform, platform)}</text>')
        decade = low
        while decade <= high * 1.0001:
            y = py(decade)
            out.append(f'<line x1="{x0}" y1="{y:.1f}" x2="{x0 + panel_w}" y2="{y:.1f}" '
                       f'stroke="#ddd"/>')
            out.append(f'<text x="{x0 - 6}" y="{y + 4:.1f}" text-anchor="end">{decade:g}</text>')
            decade *= 10
        for c in clients:
            out.append(f'<text x="{px(c):.1f}" y="{top + panel_h + 18}" text-anchor="middle">'
                       f'{c}</text>')
        out.append(f'<text x="{x0 + panel_w / 2}" y="{top + panel_h + 38}" '
                   f'text-anchor="middle">clients</text>')
        for label, _, colour in series:
            counts = r.clients(platform, label)
            for column, _, dash in percentiles:
                points = " ".join(f"{px(c):.1f},{py(r.load[(platform, label, c)][column - 3]):.1f}"
                                  for c in counts)
                if points:
                    out.append(f'<polyline points="{points}" fill="none" stroke="{colour}" '
                               f'stroke-width="2" stroke-dasharray="{dash}"/>')
    lx = left + len(platforms) * (panel_w + gap) - gap + 20
    for row, (_, name, colour) in enumerate(series):
        y = top + 10 + row * 20
        out.append(f'<line x1="{lx}" y1="{y}" x2="{lx + 24}" y2="{y}" stroke="{colour}" '
                   f'stroke-width="3"/><text x="{lx + 30}" y="{y + 4}">{name}</text>')
    for row, (_, name, dash) in enumerate(percentiles):
        y = top + 110 + row * 20
        out.append(f'<line x1="{lx}" y1="{y}" x2="{lx + 24}" y2="{y}" stroke="black" '
                   f'stroke-width="2" stroke-dasharray="{dash}"/><text x="{lx + 30}" '
                   f'y="{y + 4}">{name}</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main(records_path, results_path, svg_path):
    r = Records(records_path)
    table = main_table(r)
    print("\n".join(table))
    text = ["# Benchmark results", "", "Made by `bench/run`; the plot is `latency.svg`.", ""]
    text += [line + "  " for line in machine_lines(r)]
    text += ["", "## The service and its bounds", "",
             "÷ echo: against the minimal TPKT echo server at the same number of clients, "
             "driven by the same load generator without envelopes (the network path alone; "
             "16-byte reads are set against the 4 KiB read frames). Bound: for writes the "
             "4 KiB write + flush rate of this file system (the mean of the rates taken just "
             "before and just after the service's writes); for reads the rate that the single "
             "worker's envelope calls alone allow. Calls/req and switches/req: the system calls "
             "and context switches of the service's process per request, over most of the "
             f"measured time (counted by {r.system['all'].get('costs', '?')}; the echo's in the "
             "limits below). With one client the figures of a virtual machine drift from run "
             "to run: compare them within one run, as the ratios do.", ""]
    text += table
    text += ["", "## Limits measured in the same run", ""] + limits_table(r)
    text += ["", "## Memory", ""] + memory_table(r)
    text += ["", "![latency percentiles](latency.svg)", ""]
    with open(results_path, "w", encoding="utf-8") as out:
        out.write("\n".join(text))
    with open(svg_path, "w", encoding="utf-8") as out:
        out.write(svg_plot(r))
    print("\n".join([""] + limits_table(r) + [""] + memory_table(r)))
    print(f"\nwritten: {results_path}, {svg_path}")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
