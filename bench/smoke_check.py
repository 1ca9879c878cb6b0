#!/usr/bin/env python3
"""Runs every benchmark once, briefly, and checks what it reports.

    bench/smoke_check.py BENCH RATIOS_SCRIPT

Fails when a case reports an error, when any time or counter it reports is
not a finite positive number, or when the ratio table made from the run
(RATIOS_SCRIPT) has no ratio, or one that is not a finite number of zero or
more (a tiny ratio prints as 0.00; a zero time is caught in the run itself):
a case that stopped timing anything, or a baseline that went missing, shows
here.  No figure is compared with a limit; those come from a quiet machine.
"""
import json
import math
import subprocess
import sys
import tempfile


def positive(value):
    return isinstance(value, (int, float)) and math.isfinite(value) and value > 0


def check_run(run):
    problems = []
    benchmarks = run.get("benchmarks", [])
    if not benchmarks:
        problems.append("the run reports no benchmark")
    for b in benchmarks:
        name = b.get("name", "?")
        if b.get("error_occurred"):
            problems.append(f"{name}: {b.get('error_message', 'error')}")
            continue
        for key in ("real_time", "cpu_time"):
            if not positive(b.get(key)):
                problems.append(f"{name}: {key} is {b.get(key)}")
        # Counters are every other number in the record.
        for key, value in b.items():
            if key in ("real_time", "cpu_time", "iterations", "repetitions", "repetition_index",
                       "threads", "family_index", "per_family_instance_index"):
                continue
            if isinstance(value, (int, float)) and not isinstance(value, bool) and not positive(value):
                problems.append(f"{name}: {key} is {value}")
    return problems


def ratio_cells(table):
    """The cells of every column headed "ratio" in the markdown table(s)."""
    cells = []
    columns = []
    for line in table.splitlines():
        if not line.startswith("|"):
            columns = []
            continue
        row = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if all(set(cell) <= set("-: ") for cell in row):
            continue
        if not columns:
            columns = [i for i, cell in enumerate(row) if "ratio" in cell.lower()]
            if columns:
                continue
        cells += [(row[0], row[i]) for i in columns if i < len(row)]
    return cells


def check_ratios(table):
    problems = []
    cells = ratio_cells(table)
    if not cells:
        problems.append("the ratio table has no ratio")
    for case, cell in cells:
        try:
            value = float(cell.rstrip("x×"))
        except ValueError:
            value = None
        if value is None or not math.isfinite(value) or value < 0:
            problems.append(f"{case}: ratio {cell!r}")
    return problems


def main(bench, ratios):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([bench, "--benchmark_min_time=0.001", "--benchmark_format=json",
                        f"--benchmark_out={out.name}", "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL)
        with open(out.name) as f:
            run = json.load(f)
        table = subprocess.run([sys.executable, ratios, out.name], check=True,
                               capture_output=True, text=True).stdout
    problems = check_run(run) + check_ratios(table)
    for problem in problems:
        print(problem)
    print(f"{len(run.get('benchmarks', []))} cases, {len(ratio_cells(table))} ratios checked")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
