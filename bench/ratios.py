#!/usr/bin/env python3
"""Turns a JSON run of the bench into the tables of docs/PERFORMANCE.md.

    bench --benchmark_format=json --benchmark_repetitions=5 \\
          --benchmark_enable_random_interleaving=true > run.json
    bench/ratios.py run.json

Every ratio divides two cases of the same run.  Callback and idle cases use
the CPU time of the benchmark thread: on a machine shared with other jobs the
wall time also counts the time the thread waited for a core.  The host
operations (timed in real time) use the wall time.  With repetitions, a ratio is
the median of the one case over the median of the other, and "min"/"max"
are the smallest and largest ratio of the repetitions paired by index
(the spread between runs).  Without repetitions all three are the same.

Output: Markdown tables, one row per case, every column after the names
numeric; every column of ratios has "ratio" in its heading (bench.smoke
checks those cells).

1. Callbacks, one row per direction, temperature and channel count:
   | direction | temperature | channels | floor ns | library/floor ratio
   | min ratio | max ratio | peer/floor ratio | min ratio | max ratio
   | library/peer ratio |
   (library/peer below 1 means the library is faster than the peer.)
2. Capture into the library's own blocks (cold), one row per channel count:
   | channels | library_owned/floor ratio | min ratio | max ratio
   | library_owned/library ratio |
3. Idle callbacks against a memset of the block, one row per case:
   | case | channels | ns | memset ns | ratio | min ratio | max ratio |
4. Host operations (when present), as before:
   | case | time | baseline | baseline time | ratio |
"""
import json
import re
import statistics
import sys

CALLBACK = re.compile(r"BM_(Capture|Playback)/(hot|cold)/(\w+)/(\d+)$")
IDLE = re.compile(r"BM_(CaptureIdle|PlaybackIdle)/(\w+)/(\d+)$")


def load(path, field):
    """Case name -> list of times (`field`: cpu_time or real_time) in ns, one
    per repetition; and case name -> its first record."""
    with open(path) as f:
        run = json.load(f)
    times = {}
    for b in run["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        times.setdefault(b.get("run_name", b["name"]), []).append(
            (b.get("repetition_index", 0), b[field] * scale, b))
    return {name: [t for _, t, _ in sorted(runs, key=lambda r: r[0])]
            for name, runs in times.items()}, {
        name: runs[0][2] for name, runs in times.items()}


def ratio(over, under):
    """(median ratio, min, max) of two lists of repetitions."""
    paired = [a / b for a, b in zip(over, under)]
    return (statistics.median(over) / statistics.median(under), min(paired), max(paired))


def cells(r):
    return " | ".join(f"{x:.2f}" for x in r)


def main(path):
    times, records = load(path, "cpu_time")
    wall, _ = load(path, "real_time")

    cases = {}
    for name in times:
        m = CALLBACK.match(name)
        if m:
            direction, temperature, method, channels = m.groups()
            cases.setdefault((direction, temperature, int(channels)), {})[method] = times[name]

    if cases:
        print("| direction | temperature | channels | floor ns | library/floor ratio"
              " | min ratio | max ratio | peer/floor ratio | min ratio | max ratio"
              " | library/peer ratio |")
        print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        order = {"Capture": 0, "Playback": 1, "hot": 0, "cold": 1}
        for key in sorted(cases, key=lambda k: (order[k[0]], order[k[1]], k[2])):
            methods = cases[key]
            if not {"library", "peer", "floor"} <= methods.keys():
                continue
            floor = methods["floor"]
            library = ratio(methods["library"], floor)
            peer = ratio(methods["peer"], floor)
            versus = statistics.median(methods["library"]) / statistics.median(methods["peer"])
            print(f"| {key[0].lower()} | {key[1]} | {key[2]} | {statistics.median(floor):.0f}"
                  f" | {cells(library)} | {cells(peer)} | {versus:.2f} |")

        owned = [(k, m) for k, m in sorted(cases.items())
                 if k[0] == "Capture" and {"library_owned", "library", "floor"} <= m.keys()]
        if owned:
            print()
            print("| channels | library_owned/floor ratio | min ratio | max ratio"
                  " | library_owned/library ratio |")
            print("|---:|---:|---:|---:|---:|")
            for key, methods in sorted(owned, key=lambda km: km[0][2]):
                r = ratio(methods["library_owned"], methods["floor"])
                versus = (statistics.median(methods["library_owned"])
                          / statistics.median(methods["library"]))
                print(f"| {key[2]} | {cells(r)} | {versus:.2f} |")

    idle = [(name, IDLE.match(name)) for name in times]
    idle = [(name, m) for name, m in idle if m and f"BM_Memset/{m.group(3)}" in times]
    if idle:
        print()
        print("| case | channels | ns | memset ns | ratio | min ratio | max ratio |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        for name, m in sorted(idle, key=lambda nm: (nm[1].group(1), nm[1].group(2),
                                                   int(nm[1].group(3)))):
            memset = times[f"BM_Memset/{m.group(3)}"]
            print(f"| {m.group(1)}/{m.group(2)} | {m.group(3)} | "
                  f"{statistics.median(times[name]):.0f} | {statistics.median(memset):.0f} | "
                  f"{cells(ratio(times[name], memset))} |")

    host_rows = []
    if "BM_SetCaptureBufferInDll/real_time" in wall and "BM_MallocMemset/real_time" in wall:
        a = statistics.median(wall["BM_SetCaptureBufferInDll/real_time"])
        b = statistics.median(wall["BM_MallocMemset/real_time"])
        host_rows.append(f"| BM_SetCaptureBufferInDll/real_time | {fmt(a)} |"
                         f" BM_MallocMemset/real_time | {fmt(b)} | {a / b:.2f} |")
    for name, b in records.items():
        if name.startswith("BM_StopWait"):
            host_rows.append(f"| {name} | median {b['median_us']:.1f} us, p99 {b['p99_us']:.1f} us |"
                             f" one callback | {b['callback_us']:.1f} us | "
                             f"{b['median_us'] / b['callback_us']:.2f} |")
    if host_rows:
        print()
        print("| case | time | baseline | baseline time | ratio |")
        print("|---|---:|---|---:|---:|")
        print("\n".join(host_rows))


def fmt(ns):
    return f"{ns / 1e6:.1f} ms" if ns >= 1e6 else f"{ns:.0f} ns"


if __name__ == "__main__":
    main(sys.argv[1])
