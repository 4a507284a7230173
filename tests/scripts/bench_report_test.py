#!/usr/bin/env python3
"""scripts/bench_report.py: one direction for every figure, and no figure goes unjudged."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts"))
import bench_report  # noqa: E402


def run(name, family, repetition=0, real_time=1.0, unit="ms", **counters):
    r = {"name": name, "run_name": name, "run_type": "iteration", "family_index": family,
         "per_family_instance_index": 0, "repetition_index": repetition, "iterations": 1,
         "real_time": real_time, "cpu_time": real_time, "time_unit": unit}
    r.update(counters)
    return r


def five(name, family, **kwargs):
    """Five repetitions; real_time may be a list of five values."""
    times = kwargs.pop("real_time", 1.0)
    times = times if isinstance(times, list) else [times] * 5
    return [run(name, family, i, real_time=t, **kwargs) for i, t in enumerate(times)]


def lines(*runs):
    out, failed = bench_report.report({"benchmarks": [r for group in runs for r in group]})
    return out, failed


class Direction(unittest.TestCase):
    def test_cost_ratio_below_one_means_ours_is_ahead(self):
        cases = [
            # (what, ours counters, reference counters, expected ratio text)
            ("time", dict(real_time=[2, 2, 2, 9, 1]), dict(real_time=4.0), "ratio=0.500"),
            ("throughput", dict(bytes_per_second=400e6), dict(bytes_per_second=200e6),
             "ratio=0.500"),
            ("items", dict(items_per_second=1e6), dict(items_per_second=4e6), "ratio=4.000"),
            # A reference measured in another time unit.
            ("units", dict(real_time=500.0, unit="us"), dict(real_time=1.0, unit="ms"),
             "ratio=0.500"),
        ]
        for what, ours, ref, ratio in cases:
            with self.subTest(what):
                out, failed = lines(five("f/ours", 0, target=1.0, **ours),
                                    five("f/anchor", 1, **ref))
                self.assertFalse(failed, out)
                self.assertIn(ratio, out[0])
                self.assertIn("met" if float(ratio[6:]) <= 1 else "MISSED", out[0].split())

    def test_throughput_stays_beside_the_cost(self):
        out, _ = lines(five("f/ours", 0, target=1.0, bytes_per_second=400e6),
                       five("f/anchor", 1, bytes_per_second=200e6))
        self.assertEqual(out[0], "f ours=2.5 anchor=5 ratio=0.500 target≤1 met "
                                 "(ms/MB, median of 5; ours 400 MB/s, anchor 200 MB/s)")


class References(unittest.TestCase):
    def test_the_line_names_its_reference(self):
        cases = [
            ("anchor", [five("f/ours", 0, target=1.2, real_time=3.0),
                        five("f/anchor", 1, real_time=2.0)],
             "f ours=3 anchor=2 ratio=1.500 target≤1.2 MISSED (ms, median of 5)"),
            ("floor", [five("f/ours", 0, target=1.2, real_time=2.0),
                       five("f/floor", 1, real_time=2.0)],
             "f ours=2 floor=2 ratio=1.000 target≤1.2 met (ms, median of 5)"),
            ("budget", [five("f/ours", 0, target=1.0, budget=8.0, real_time=2.0)],
             "f ours=2 budget=8 ratio=0.250 target≤1 met (ms, median of 5)"),
            # A throughput's budget is the least rate, and a budget given wins over a run.
            ("throughput budget", [five("f/ours", 0, target=1.0, budget=100e6,
                                        bytes_per_second=200e6),
                                   five("f/anchor", 1, bytes_per_second=50e6)],
             "f ours=5 budget=10 ratio=0.500 target≤1 met "
             "(ms/MB, median of 5; ours 200 MB/s, budget 100 MB/s; anchor 20)"),
        ]
        for what, runs, expected in cases:
            with self.subTest(what):
                out, failed = lines(*runs)
                self.assertEqual(out, [expected])
                self.assertFalse(failed)

    def test_a_run_the_budget_overrides_is_shown_beside_it(self):
        cases = [
            ("time", [five("f/ours", 0, target=1.0, budget=2.0, real_time=1.5),
                      five("f/floor", 1, real_time=400.0, unit="us")],
             "f ours=1.5 budget=2 ratio=0.750 target≤1 met (ms, median of 5; floor 0.4)"),
            ("throughput", [five("f/ours", 0, target=1.0, budget=100e6, bytes_per_second=200e6),
                            five("f/anchor", 1, bytes_per_second=400e6)],
             "f ours=5 budget=10 ratio=0.500 target≤1 met "
             "(ms/MB, median of 5; ours 200 MB/s, budget 100 MB/s; anchor 2.5)"),
            ("sub figure", [five("f/ours", 0, target=1.0, budget=2.0,
                                 **{"fig.p99_ms": 9.0, "target.p99_ms": 1.0,
                                    "budget.p99_ms": 12.0}),
                            five("f/floor", 1, **{"fig.p99_ms": 3.0})],
             "f/p99_ms ours=9 budget=12 ratio=0.750 target≤1 met (ms, median of 5; floor 3)"),
        ]
        for what, runs, expected in cases:
            with self.subTest(what):
                out, failed = lines(*runs)
                self.assertFalse(failed)
                self.assertIn(expected, out)

    def test_a_paired_reference_is_scaled_within_each_repetition(self):
        # The machine's speed moves between repetitions; each repetition's two sides move
        # together, so the ratio is the sides' ratio, not the spread's.
        times = [1.0, 2.0, 1.5, 4.0, 3.0]
        cases = [
            ("time", [run("f/ours", 0, i, real_time=t, unit="us", target=1.0,
                          **{"paired.anchor": 2 * t * 1e-6}) for i, t in enumerate(times)],
             "f ours=2 anchor=4 ratio=0.500 target≤1 met (us, median of 5, paired)"),
            ("throughput", [run("f/ours", 0, i, real_time=t, target=1.0,
                                bytes_per_second=1e6 / t, **{"paired.floor": t * 0.8e-3})
                            for i, t in enumerate(times)],
             "f ours=2000 floor=1600 ratio=1.250 target≤1 MISSED (ms/MB, median of 5, paired; "
             "ours 0.5 MB/s, floor 0.625 MB/s)"),
        ]
        for what, runs, expected in cases:
            with self.subTest(what):
                out, failed = lines(runs)
                self.assertFalse(failed)
                self.assertEqual(out, [expected])

    def test_sub_figures_are_judged_against_their_reference_or_budget(self):
        out, failed = lines(
            five("f/ours", 0, target=1.0, **{"fig.p50_ms": 2.0, "target.p50_ms": 1.0,
                                             "fig.p99_ms": 30.0, "target.p99_ms": 1.0,
                                             "budget.p99_ms": 25.0}),
            five("f/anchor", 1, **{"fig.p50_ms": 4.0}))
        self.assertFalse(failed)
        self.assertIn("f/p50_ms ours=2 anchor=4 ratio=0.500 target≤1 met (ms, median of 5)", out)
        self.assertIn("f/p99_ms ours=30 budget=25 ratio=1.200 target≤1 MISSED (ms, median of 5)",
                      out)


class Errors(unittest.TestCase):
    def test_an_unjudged_figure_is_an_error(self):
        cases = [
            ("no target", [five("f/ours", 0), five("f/anchor", 1)], "f: error: no target"),
            ("no reference", [five("f/ours", 0, target=1.0)], "f: error: nothing to compare"),
            ("sub figure without reference",
             [five("f/ours", 0, target=1.0, **{"fig.p99_ms": 3.0, "target.p99_ms": 1.0}),
              five("f/anchor", 1)], "f/p99_ms: error: nothing to compare"),
            ("sub figure without target",
             [five("f/ours", 0, target=1.0, **{"fig.p99_ms": 3.0}),
              five("f/anchor", 1, **{"fig.p99_ms": 3.0})], "f/p99_ms: error: no target"),
            ("failed run",
             [five("f/ours", 0, target=1.0),
              [dict(run("f/anchor", 1), error_occurred=True, error_message="proxy gone")]],
             "f: error: anchor: proxy gone"),
            ("paired and a run", [five("f/ours", 0, target=1.0, **{"paired.floor": 1e-3}),
                                  five("f/floor", 1)], "f: error: more than one reference"),
            ("a repetition unpaired",
             [five("f/ours", 0, target=1.0, **{"paired.anchor": 1e-3})[:4],
              [run("f/ours", 0, 4, target=1.0)]], "f: error: a repetition without"),
        ]
        for what, runs, expected in cases:
            with self.subTest(what):
                out, failed = lines(*runs)
                self.assertTrue(failed)
                self.assertTrue(any(line.startswith(expected) for line in out), out)

    def test_counters_that_are_not_figures_are_information(self):
        out, failed = lines(five("f/ours", 0, target=1.0, samples_lost=0.0),
                            five("f/anchor", 1))
        self.assertFalse(failed)
        self.assertEqual(out[1], "info f/samples_lost=0 (median of 5; not judged)")


if __name__ == "__main__":
    unittest.main()
