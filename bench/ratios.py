#!/usr/bin/env python3
"""Turns a JSON run of the bench into the callback/baseline table.

    bench --benchmark_format=json --benchmark_repetitions=5 > run.json
    bench/ratios.py run.json

With repetitions, the medians are used; without, the single runs.
"""
import json
import re
import sys

# Callback case -> the baseline that moves or clears the same bytes.
BASELINES = [
    (r"BM_Capture/(\d+)$", "BM_CaptureMemcpy/{}"),
    (r"BM_Playback/(\d+)$", "BM_PlaybackMemcpy/{}"),
    (r"BM_CaptureIdle/\w+/(\d+)$", "BM_Memset/{}"),
    (r"BM_PlaybackIdle/\w+/(\d+)$", "BM_Memset/{}"),
    (r"BM_SetCaptureBufferInDll/real_time$", "BM_MallocMemset/real_time"),
]


def main(path):
    with open(path) as f:
        run = json.load(f)
    times = {}
    aggregated = any(b.get("run_type") == "aggregate" for b in run["benchmarks"])
    for b in run["benchmarks"]:
        if aggregated and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        times[name] = (b["real_time"] * scale, b)

    print(f"| case | time | baseline | baseline time | ratio |")
    print(f"|---|---:|---|---:|---:|")
    for name, (ns, b) in times.items():
        for pattern, baseline in BASELINES:
            m = re.match(pattern, name)
            if not m:
                continue
            base_name = baseline.format(*m.groups())
            if base_name in times:
                base_ns = times[base_name][0]
                print(f"| {name} | {fmt(ns)} | {base_name} | {fmt(base_ns)} | {ns / base_ns:.2f} |")
    for name, (ns, b) in times.items():
        if name.startswith("BM_StopWait"):
            print(f"| {name} | median {b['median_us']:.1f} us, p99 {b['p99_us']:.1f} us |"
                  f" one callback | {b['callback_us']:.1f} us | "
                  f"{b['median_us'] / b['callback_us']:.2f} |")


def fmt(ns):
    return f"{ns / 1e6:.1f} ms" if ns >= 1e6 else f"{ns:.0f} ns"


if __name__ == "__main__":
    main(sys.argv[1])
