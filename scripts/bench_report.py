#!/usr/bin/env python3
"""Pairs Google Benchmark results named FIGURE/ours and FIGURE/anchor into one line.

Each side's figure is the median of its repetitions (aggregates that Google Benchmark adds
are ignored). A result with a bytes_per_second counter is compared by throughput (MB/s), one
with an items_per_second counter by items/s, any other by real time (ms). Extra user
counters of an "ours" result are printed on their own lines, as medians too.
"""
import json
import statistics
import sys

SKIP = ("min_time:", "iterations:", "repeats:", "real_time", "process_time", "manual_time")


def figure_and_side(name):
    parts = [p for p in name.split("/") if not p.startswith(SKIP)]
    for side in ("ours", "anchor"):
        if side in parts:
            parts.remove(side)
            return "/".join(parts), side
    return "/".join(parts), "ours"


def measure(run):
    if "bytes_per_second" in run:
        return run["bytes_per_second"] / 1e6, "MB/s"
    if "items_per_second" in run:
        return run["items_per_second"], "items/s"
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[run.get("time_unit", "ns")]
    return run["real_time"] * scale, "ms"


def median_measure(runs):
    values = [measure(r) for r in runs]
    return statistics.median(v for v, _ in values), values[0][1]


def main(path):
    with open(path) as f:
        data = json.load(f)
    figures = {}
    order = []
    for run in data.get("benchmarks", []):
        if run.get("run_type") == "aggregate" or run.get("error_occurred"):
            if run.get("error_occurred"):
                print(f"{run['name']} error: {run.get('error_message', '')}")
            continue
        fig, side = figure_and_side(run["name"])
        if fig not in figures:
            figures[fig] = {}
            order.append(fig)
        figures[fig].setdefault(side, []).append(run)
    std = {"name", "family_index", "per_family_instance_index", "run_name", "run_type",
           "repetitions", "repetition_index", "threads", "iterations", "real_time",
           "cpu_time", "time_unit", "bytes_per_second", "items_per_second", "label",
           "error_occurred", "error_message", "aggregate_name", "aggregate_unit"}
    for fig in order:
        sides = figures[fig]
        ours = sides.get("ours")
        anchor = sides.get("anchor")
        if ours is None:
            continue
        v, unit = median_measure(ours)
        n = len(ours)
        if anchor is not None:
            a, _ = median_measure(anchor)
            n = min(n, len(anchor))
            ratio = v / a if a else float("inf")
            print(f"{fig} ours={v:.4g} anchor={a:.4g} ratio={ratio:.3f} ({unit}, median of {n})")
        else:
            print(f"{fig} ours={v:.4g} ({unit}, median of {n})")
        for key, value in ours[0].items():
            if key not in std and isinstance(value, (int, float)):
                m = statistics.median(r[key] for r in ours if key in r)
                print(f"{fig}/{key} ours={m:.4g}")


if __name__ == "__main__":
    for p in sys.argv[1:]:
        main(p)
