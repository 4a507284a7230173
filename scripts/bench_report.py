#!/usr/bin/env python3
"""Turns one Google Benchmark JSON file into one judged line per figure.

Runs are named FIGURE/ours and FIGURE/anchor (what a user would otherwise run) or
FIGURE/floor (work ours cannot avoid); bench/support/figure.h sets the counters read here.
A figure timed beside its reference call by call (bench/support/paired.h) has only an ours
run, which carries the reference's seconds per iteration as "paired.anchor" or "paired.floor";
its line says "paired".
Every figure is a cost (time, or the inverse of a throughput), so its ratio (ours over the
reference) below 1 always means ours is ahead:

  NAME ours=<cost> anchor|floor|budget=<cost> ratio=<r> target≤<t> met|MISSED (<unit>, median of N)

A throughput figure also prints both throughputs. A figure judged by a budget that also has
an anchor or floor run prints that run's cost beside it ("; floor 0.41"), unjudged, so a reader
sees both what is allowed and what is reachable. A figure without a target, without a
reference or with a failed run gives an error line (`NAME: error: ...`); counters that are
not figures print as `info NAME/COUNTER=<v>` lines, which are not judged.
Exit status: 0, or 1 when any error line was printed.
"""
import json
import math
import statistics
import sys

SIDES = ("ours", "anchor", "floor")
# Name parts Google Benchmark appends to a run's name.
DECORATIONS = ("min_time:", "min_warmup_time:", "iterations:", "repeats:", "threads:",
               "real_time", "process_time", "manual_time")
FIGURE_KEYS = ("target", "budget", "bytes_per_second", "items_per_second")
FIGURE_PREFIXES = ("fig.", "target.", "budget.")
TIME_SCALE = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def figure_and_side(name):
    parts = [p for p in name.split("/") if not p.startswith(DECORATIONS)]
    for side in SIDES:
        if side in parts:
            parts.remove(side)
            return "/".join(parts), side
    return "/".join(parts), "ours"


def fmt(value):
    if value is None or math.isnan(value):
        return "nan"
    if math.isinf(value):
        return "inf"
    return f"{value:.4g}"


def rate(value):
    """A throughput with an SI prefix: 2.176M rather than 2.176e+06."""
    for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if value >= scale:
            return f"{value / scale:.4g}{prefix}"
    return fmt(value)


def per_item_unit(seconds):
    """A readable unit for a cost in seconds per item."""
    for unit in ("ns", "us", "ms"):
        if seconds < 1000 * TIME_SCALE[unit]:
            return unit
    return "s"


PAIRED = tuple("paired." + side for side in SIDES[1:])


def paired_reference(runs, key):
    """The reference's runs of a paired figure, made from ours': each repetition's reference cost
    is ours' cost scaled by the two sides' times in that repetition."""
    made = []
    for r in runs:
        ours_seconds = r["real_time"] * TIME_SCALE[r.get("time_unit", "ns")]
        scale = r[key] / ours_seconds if ours_seconds else math.inf
        ref = {"real_time": r["real_time"] * scale, "time_unit": r.get("time_unit", "ns")}
        for rate_key in ("bytes_per_second", "items_per_second"):
            if isinstance(r.get(rate_key), (int, float)):
                ref[rate_key] = r[rate_key] / scale if scale else math.inf
        made.append(ref)
    return made


class Side:
    """The repetitions of one run (ours, anchor or floor) of a figure."""

    def __init__(self, runs):
        self.runs = runs

    def median(self, key):
        values = [r[key] for r in self.runs if isinstance(r.get(key), (int, float))]
        return statistics.median(values) if values else None

    def has(self, key):
        return any(key in r for r in self.runs)


def main_figure(name, ours, ref_kind, ref, paired=False):
    """(line, failed) for the figure of the runs themselves; line None when not judged."""
    target = ours.median("target")
    budget = ours.median("budget")
    if target is None:
        return f"{name}: error: no target (bench::Target on the ours run)", True
    if ref is None and budget is None:
        return (f"{name}: error: nothing to compare with (no anchor or floor run, "
                "no bench::Budget)", True)
    beside = None  # a run the budget overrides, shown beside it
    if budget is not None:  # a budget given is what the figure is judged by
        if ref is not None:
            beside = (ref_kind, ref)
        ref_kind, ref = "budget", None
    n = len(ours.runs) if ref is None else min(len(ours.runs), len(ref.runs))
    extra = ", paired" if paired else ""
    if ours.has("bytes_per_second") or ours.has("items_per_second"):
        key = "bytes_per_second" if ours.has("bytes_per_second") else "items_per_second"
        if ref is not None and not ref.has(key):
            return f"{name}: error: the {ref_kind} run has no {key}", True
        rate_ours = ours.median(key)
        rate_ref = ref.median(key) if ref is not None else budget  # a budget is the least rate
        if key == "bytes_per_second":
            unit, per = "ms/MB", 1e3 * 1e6  # cost of a megabyte in milliseconds
            shown = f"ours {fmt(rate_ours / 1e6)} MB/s, {ref_kind} {fmt(rate_ref / 1e6)} MB/s"
        else:
            unit = per_item_unit(1 / rate_ours if rate_ours else 1.0) + "/item"
            per = 1 / TIME_SCALE[unit.split("/")[0]]
            shown = f"ours {rate(rate_ours)} items/s, {ref_kind} {rate(rate_ref)} items/s"
        cost = per / rate_ours if rate_ours else math.inf
        ref_cost = per / rate_ref if rate_ref else math.inf
        extra += "; " + shown
    else:
        unit = ours.runs[0].get("time_unit", "ns")
        cost = ours.median("real_time")
        ref_cost = budget if ref is None else ref.median("real_time") * (
            TIME_SCALE[ref.runs[0].get("time_unit", "ns")] / TIME_SCALE[unit])
    if beside is not None:
        kind, run = beside
        if ours.has("bytes_per_second") or ours.has("items_per_second"):
            key = "bytes_per_second" if ours.has("bytes_per_second") else "items_per_second"
            value = run.median(key)
            shown = per / value if value else None
        else:
            shown = run.median("real_time") * (
                TIME_SCALE[run.runs[0].get("time_unit", "ns")] / TIME_SCALE[unit])
        extra += f"; {kind} {fmt(shown)}"
    ratio = cost / ref_cost if ref_cost else math.inf
    verdict = "met" if ratio <= target else "MISSED"
    line = (f"{name} ours={fmt(cost)} {ref_kind}={fmt(ref_cost)} ratio={ratio:.3f} "
            f"target≤{target:g} {verdict} ({unit}, median of {n}{extra})")
    return line, False


def sub_figures(name, ours, ref_kind, ref):
    lines, failed = [], False
    subs = sorted({k[len("fig."):] for r in ours.runs for k in r if k.startswith("fig.")})
    for sub in subs:
        full = f"{name}/{sub}"
        target = ours.median("target." + sub)
        budget = ours.median("budget." + sub)
        ref_cost = ref.median("fig." + sub) if ref is not None else None
        if target is None:
            lines.append(f"{full}: error: no target")
            failed = True
            continue
        kind = ref_kind
        extra = ""
        if budget is not None:
            if ref_cost is not None:
                extra = f"; {ref_kind} {fmt(ref_cost)}"
            kind, ref_cost = "budget", budget
        if ref_cost is None:
            lines.append(f"{full}: error: nothing to compare with (no {sub} on an anchor or "
                         "floor run, no budget)")
            failed = True
            continue
        cost = ours.median("fig." + sub)
        unit = sub.rsplit("_", 1)[1] if "_" in sub else "cost"
        n = len(ours.runs) if kind == "budget" else min(len(ours.runs), len(ref.runs))
        ratio = cost / ref_cost if ref_cost else math.inf
        verdict = "met" if ratio <= target else "MISSED"
        lines.append(f"{full} ours={fmt(cost)} {kind}={fmt(ref_cost)} ratio={ratio:.3f} "
                     f"target≤{target:g} {verdict} ({unit}, median of {n}{extra})")
    return lines, failed


def information(name, ours):
    keys = []
    for r in ours.runs:
        for k, v in r.items():
            if (k not in STANDARD and k not in FIGURE_KEYS and k not in PAIRED
                    and not k.startswith(FIGURE_PREFIXES)
                    and isinstance(v, (int, float)) and k not in keys):
                keys.append(k)
    return [f"info {name}/{k}={fmt(ours.median(k))} (median of {len(ours.runs)}; not judged)"
            for k in keys]


STANDARD = {"name", "family_index", "per_family_instance_index", "run_name", "run_type",
            "repetitions", "repetition_index", "threads", "iterations", "real_time",
            "cpu_time", "time_unit", "label", "error_occurred", "error_message",
            "aggregate_name", "aggregate_unit"}


def report(data):
    """The lines for one benchmark program's results, and whether any is an error."""
    figures, rank, errors = {}, {}, {}
    for run in data.get("benchmarks", []):
        if run.get("run_type") == "aggregate":
            continue
        fig, side = figure_and_side(run.get("run_name", run["name"]))
        if fig not in figures:
            figures[fig] = {}
        # In the order the program registered them, whatever order the runs were interleaved in.
        key = (run.get("family_index", 0), run.get("per_family_instance_index", 0))
        rank[fig] = min(rank.get(fig, key), key)
        if run.get("error_occurred") or run.get("skipped"):  # "skipped": newer releases
            message = run.get("error_message") or run.get("skip_message", "")
            errors.setdefault(fig, set()).add(f"{side}: {message}")
            continue
        figures[fig].setdefault(side, []).append(run)
    lines, failed = [], False
    for fig in sorted(figures, key=lambda f: rank[f]):
        if fig in errors:
            for message in sorted(errors[fig]):
                lines.append(f"{fig}: error: {message}")
            failed = True
            continue
        sides = figures[fig]
        if "ours" not in sides:
            lines.append(f"{fig}: error: no ours run")
            failed = True
            continue
        if "anchor" in sides and "floor" in sides:
            lines.append(f"{fig}: error: both an anchor and a floor run")
            failed = True
            continue
        ours = Side(sides["ours"])
        ref_kind = "anchor" if "anchor" in sides else "floor"
        ref = Side(sides[ref_kind]) if ref_kind in sides else None
        paired = [k for k in PAIRED if ours.has(k)]
        if paired and (ref is not None or len(paired) > 1):
            lines.append(f"{fig}: error: more than one reference (paired and a run)")
            failed = True
            continue
        if paired:
            ref_kind = paired[0][len("paired."):]
            missing = [r for r in ours.runs if not isinstance(r.get(paired[0]), (int, float))]
            if missing:
                lines.append(f"{fig}: error: a repetition without {paired[0]}")
                failed = True
                continue
            ref = Side(paired_reference(ours.runs, paired[0]))
        line, bad = main_figure(fig, ours, ref_kind, ref, bool(paired))
        if line:
            lines.append(line)
        subs, bad_subs = sub_figures(fig, ours, ref_kind, ref)
        lines += subs
        lines += information(fig, ours)
        failed = failed or bad or bad_subs
    return lines, failed


def main(paths):
    failed = False
    for path in paths:
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            print(f"{path}: error: unreadable results ({e})")
            failed = True
            continue
        lines, bad = report(data)
        for line in lines:
            print(line)
        failed = failed or bad
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
