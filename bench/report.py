#!/usr/bin/env python3
"""Turns the records of bench/run into its tables (printed and written as Markdown) and a plot
of the latency percentiles against the number of clients (SVG, written by hand). Every figure
of the service is set against each limit that applies to it, measured in the same run; with
--before, the records of an earlier run stand beside this one's.

Usage: report.py RECORDS.tsv RESULTS.md LATENCY.svg [--before RECORDS.tsv]
"""
import math
import sys
from collections import defaultdict

OPERATIONS = [("read4k", "4 KiB reads"), ("write4k", "4 KiB writes"),
              ("write4k-audit", "4 KiB writes, audit on"), ("read16", "16-byte reads")]
IDLE_GOAL_MIB = 64
PLATFORM_NAMES = {"linux": "Linux", "win": "Windows (Wine)"}


class Records:
    def __init__(self, path):
        self.system = defaultdict(dict)
        self.load = {}  # (platform, label, clients) -> (rps, p50, p99, p999)
        self.cost = {}  # (platform, label, clients) -> (system calls, context switches) per request
        self.vx = {}  # (platform, size) -> (encodes/s, decodes/s), into reused buffers
        self.vx_fresh = {}  # the same into freshly allocated buffers
        self.flush = defaultdict(list)  # platform -> [(when, rate, p50, p99, p999)]
        # platform -> [(when, records per flush, writes/s, p50, p99, p999 of one batch)]
        self.batch = defaultdict(list)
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
        elif kind == "vx-fresh":
            self.vx_fresh[(f[1], int(f[2]))] = (float(f[3]), float(f[4]))
        elif kind == "flush":
            self.flush[f[1]].append((f[2],) + tuple(float(x) for x in f[3:7]))
        elif kind == "batch":
            self.batch[f[1]].append((f[2], int(f[3])) + tuple(float(x) for x in f[4:8]))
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

    def rps(self, platform, label, clients):
        return self.load.get((platform, label, clients), (0,))[0]

    def flush_rate(self, platform):
        """The bound of writes flushed one by one: the mean of the rates taken around the
        writes."""
        rates = [rate for _, rate, _, _, _ in self.flush.get(platform, [])]
        return sum(rates) / len(rates) if rates else 0

    def batch_sizes(self, platform):
        return sorted({n for _, n, *_ in self.batch.get(platform, [])})

    def batch_rate(self, platform, records):
        rates = [rate for _, n, rate, *_ in self.batch.get(platform, []) if n == records]
        return sum(rates) / len(rates) if rates else 0

    def batch_for(self, platform, clients):
        """The ceiling of writes that share a flush for this many clients: one write in flight
        per client, so a batch holds at most that many; the largest N measured up to it."""
        fitting = [n for n in self.batch_sizes(platform) if n <= clients]
        return (fitting[-1], self.batch_rate(platform, fitting[-1])) if fitting else (0, 0)

    def clients(self, platform, label):
        return sorted(c for p, l, c in self.load if p == platform and l == label)


def costs(r, key):
    """System calls and context switches per request, as two cells."""
    calls, switches = r.cost.get(key, ("-", "-"))
    return f"{calls} | {switches}"


def us_per(rate):
    return 1e6 / rate if rate else float("inf")


def ceilings(r, platform, vx=None):
    """What the single worker's envelope work alone allows, per operation (requests/s): a
    read makes the data envelope and the answer's outer envelope, a write opens the data
    envelope and makes the small answer's outer envelope (reused buffers, as the worker's)."""
    vx = r.vx if vx is None else vx
    enc4k, dec4k = vx.get((platform, 4096), (0, 0))
    enc16, _ = vx.get((platform, 16), (0, 0))
    if not (enc4k and dec4k and enc16):
        return {}
    return {
        "read4k": 1e6 / (2 * us_per(enc4k)),
        "write4k": 1e6 / (us_per(dec4k) + us_per(enc16)),
        "read16": 1e6 / (2 * us_per(enc16)),
    }


def ratio(a, b):
    return a / b if a and b else 0


def figure(x):
    return f"{x:,.0f}"


def ratios(r, platform, op, clients):
    """Each limit that applies to the row, as (name, ratio)."""
    rps = r.rps(platform, op, clients)
    out = []
    if op.startswith("write4k"):
        out.append(("÷ one flush per write", ratio(rps, r.flush_rate(platform))))
        n, ceiling = r.batch_for(platform, clients)
        if n:
            out.append((f"÷ batched ceiling N = {n}", ratio(rps, ceiling)))
        if op == "write4k-audit":
            out.append(("÷ audit off", ratio(rps, r.rps(platform, "write4k", clients))))
        out.append(("÷ reads", ratio(rps, r.rps(platform, "read4k", clients))))
        out.append(("÷ minimal server", ratio(rps, r.rps(platform, "minimal-write4k", clients))))
        out.append(("÷ echo", ratio(rps, r.rps(platform, "echo-write4k", clients))))
        out.append(("÷ worker envelopes", ratio(rps, ceilings(r, platform).get("write4k", 0))))
    else:
        # 16-byte reads are set against the 4 KiB limits: the network path hardly differs.
        out.append(("÷ minimal server", ratio(rps, r.rps(platform, "minimal-read4k", clients))))
        out.append(("÷ echo", ratio(rps, r.rps(platform, "echo-read4k", clients))))
        out.append(("÷ worker envelopes", ratio(rps, ceilings(r, platform).get(op, 0))))
    return [(name, value) for name, value in out if value]


def main_table(r, before=None):
    head = ("| build | operation | clients | req/s | p50 ms | p99 ms | p99.9 ms | calls/req | "
            "switches/req | against the limits |")
    rows = [head, "|" + "---|" * 10]
    if before:
        rows = [head.replace(" req/s |", " req/s | before req/s |", 1)
                .replace(" p99 ms |", " p99 ms | before p99 |", 1), "|" + "---|" * 12]
    for platform in r.platforms():
        for op, name in OPERATIONS:
            for clients in r.clients(platform, op):
                rps, p50, p99, p999 = r.load[(platform, op, clients)]
                then = before.load.get((platform, op, clients)) if before else None
                rps_cells = f"{figure(rps)} |" + (
                    f" {figure(then[0]) if then else '—'} |" if before else "")
                p99_cells = f"{p99:.3f} |" + (
                    f" {f'{then[2]:.3f}' if then else '—'} |" if before else "")
                against = "; ".join(f"{n} {v:.2f}" for n, v in ratios(r, platform, op, clients))
                rows.append(
                    f"| {PLATFORM_NAMES.get(platform, platform)} | {name} | {clients} | "
                    f"{rps_cells} {p50:.3f} | {p99_cells} {p999:.3f} | "
                    f"{costs(r, (platform, op, clients))} | {against or '—'} |")
    return rows


# The goals, each a ratio of one run: (build, figure, how it is computed, goal).
def goals(r):
    def writes_over_flush(p, c):
        return ratio(r.rps(p, "write4k", c), r.flush_rate(p))

    def audit(p, c):
        return ratio(r.rps(p, "write4k-audit", c), r.rps(p, "write4k", c))

    return [
        ("linux", "4 KiB writes ×16 ÷ one-flush-per-write rate", writes_over_flush("linux", 16), 4),
        ("linux", "4 KiB writes ×64 ÷ one-flush-per-write rate", writes_over_flush("linux", 64), 6),
        ("linux", "writes ÷ reads at 64 clients",
         ratio(r.rps("linux", "write4k", 64), r.rps("linux", "read4k", 64)), 0.5),
        ("linux", "writes with audit on ÷ audit off, 16 clients", audit("linux", 16), 0.8),
        ("linux", "writes with audit on ÷ audit off, 64 clients", audit("linux", 64), 0.8),
        ("linux", "4 KiB writes ×1 ÷ one-flush-per-write rate", writes_over_flush("linux", 1), 0.6),
        ("linux", "4 KiB reads ×1 ÷ enveloped minimal server",
         ratio(r.rps("linux", "read4k", 1), r.rps("linux", "minimal-read4k", 1)), 0.85),
        ("linux", "4 KiB reads ×64 ÷ one-thread echo",
         ratio(r.rps("linux", "read4k", 64), r.rps("linux", "echo-read4k", 64)), 1.5),
        ("win", "4 KiB writes ×16 ÷ its one-flush-per-write rate", writes_over_flush("win", 16), 2),
        # The same figures of the Windows build, shown without a goal of their own.
        ("win", "4 KiB writes ×64 ÷ one-flush-per-write rate", writes_over_flush("win", 64), None),
        ("win", "writes ÷ reads at 64 clients",
         ratio(r.rps("win", "write4k", 64), r.rps("win", "read4k", 64)), None),
        ("win", "writes with audit on ÷ audit off, 16 clients", audit("win", 16), None),
        ("win", "writes with audit on ÷ audit off, 64 clients", audit("win", 64), None),
        ("win", "4 KiB reads ×1 ÷ enveloped minimal server",
         ratio(r.rps("win", "read4k", 1), r.rps("win", "minimal-read4k", 1)), None),
    ]


def goals_table(r, before=None):
    rows = ["| build | figure | measured | goal |", "|---|---|---|---|"]
    if before:
        rows = ["| build | figure | before | measured | goal |", "|---|---|---|---|---|"]
    earlier = {(p, name): value for p, name, value, _ in goals(before)} if before else {}
    for platform, name, value, goal in goals(r):
        if not value:
            continue
        verdict = "—" if goal is None else f"≥ {goal:g}: {'met' if value >= goal else 'MISSED'}"
        then = earlier.get((platform, name))
        then_cell = (f" {then:.2f} |" if then else " — |") if before else ""
        rows.append(f"| {PLATFORM_NAMES.get(platform, platform)} | {name} |{then_cell} "
                    f"{value:.2f} | {verdict} |")
    return rows


def limits_table(r):
    rows = ["| build | limit | figure |", "|---|---|---|"]
    for platform in r.platforms():
        name = PLATFORM_NAMES.get(platform, platform)
        for label, what in (("echo", "minimal TPKT echo (one thread, bare frames)"),
                            ("minimal", "minimal enveloped server (one thread, the same "
                                        "envelopes, store in memory, no flush)")):
            for op in ("read4k", "write4k"):
                for clients in r.clients(platform, f"{label}-{op}"):
                    rps, p50, p99, p999 = r.load[(platform, f"{label}-{op}", clients)]
                    kind = "reads" if op == "read4k" else "writes"
                    calls, switches = r.cost.get((platform, f"{label}-{op}", clients), ("-", "-"))
                    rows.append(f"| {name} | {what}, 4 KiB {kind}, {clients} client(s) | "
                                f"{figure(rps)} req/s; p50 {p50:.3f}, p99 {p99:.3f}, "
                                f"p99.9 {p999:.3f} ms; per request {calls} system calls, "
                                f"{switches} context switches |")
        for when, rate, p50, p99, p999 in r.flush.get(platform, []):
            rows.append(f"| {name} | 4 KiB write + flush to the medium, one at a time, {when} "
                        f"the service's writes | {figure(rate)} writes/s; p50 {p50:.3f}, "
                        f"p99 {p99:.3f}, p99.9 {p999:.3f} ms |")
        for when, n, rate, p50, p99, p999 in r.batch.get(platform, []):
            rows.append(f"| {name} | {n} journal record(s) of 24 + 4096 bytes, then one flush, "
                        f"{when} the service's writes | {figure(rate)} writes/s "
                        f"({figure(rate / n)} flushes/s); per flush p50 {p50:.3f}, "
                        f"p99 {p99:.3f}, p99.9 {p999:.3f} ms |")
        for n in r.batch_sizes(platform):
            rows.append(f"| {name} | batched-flush ceiling, N = {n} (mean of the two) | "
                        f"{figure(r.batch_rate(platform, n))} writes/s, "
                        f"{ratio(r.batch_rate(platform, n), r.flush_rate(platform)):.1f}× the "
                        f"one-flush rate |")
        for size in (4096, 16):
            for vx, how in ((r.vx, "reused buffers"), (r.vx_fresh, "fresh buffers")):
                if (platform, size) in vx:
                    enc, dec = vx[(platform, size)]
                    rows.append(f"| {name} | envelope of {size} bytes into {how}: encode, "
                                f"decode | {us_per(enc):.2f} µs + {us_per(dec):.2f} µs = "
                                f"{us_per(enc) + us_per(dec):.2f} µs |")
        for op, rate in ceilings(r, platform).items():
            rows.append(f"| {name} | the worker's envelope calls alone (reused buffers), {op} | "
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


def main(records_path, results_path, svg_path, before_path=None):
    r = Records(records_path)
    before = Records(before_path) if before_path else None
    table = main_table(r, before)
    goal_rows = goals_table(r, before)
    print("\n".join(goal_rows + [""] + table))
    text = ["# Benchmark results", "", "Made by `bench/run`; the plot is `latency.svg`.", ""]
    if r.system["all"].get("note"):
        text += ["**" + r.system["all"]["note"] + "**", ""]
    text += [line + "  " for line in machine_lines(r)]
    if before:
        s = before.system["all"]
        text += [f"Before: the run of {s.get('date', '?')}, commit {s.get('commit', '?')} "
                 f"({s.get('settings', '')}).  "]
    text += ["", "## Goals", "",
             "Each a ratio of figures taken in this one run (the limits below)."
             + (" Before: the same ratio in the earlier run." if before else ""), ""]
    text += goal_rows
    text += ["", "## The service against its limits", "",
             "Against the limits, each measured in the same run (below): ÷ one flush per write, "
             "the 4 KiB write + flush rate of this file system (the mean of the rates taken "
             "just before and just after the service's writes); ÷ batched ceiling N, the rate "
             "of journal records (24 + 4096 bytes) written N at a time with one flush per N, "
             "N the most that this many clients can have in flight; ÷ reads, the 4 KiB reads "
             "at the same number of clients; ÷ audit off, the same writes without the audit "
             "trail; ÷ minimal server, the minimal enveloped server (one thread, the same "
             "envelopes made and opened by the envelope engine, the store in memory, no "
             "flush: the protocol's limit) driven alike; ÷ echo, the minimal TPKT echo "
             "server without envelopes (the network path alone; 16-byte reads are set "
             "against the 4 KiB limits); ÷ worker envelopes, the rate that the single "
             "worker's envelope calls alone allow (into reused buffers). Calls/req and "
             "switches/req: the system calls and context switches of the service's process "
             "per request, over most of the measured time (counted by "
             f"{r.system['all'].get('costs', '?')}; the limit servers' in the limits below). "
             "With one client the figures of a virtual machine drift from run to run: "
             "compare them within one run, as the ratios do.", ""]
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
    args = sys.argv[1:]
    before_file = None
    if len(args) == 5 and args[3] == "--before":
        before_file = args[4]
        args = args[:3]
    if len(args) != 3:
        sys.exit(__doc__)
    main(*args, before_path=before_file)
