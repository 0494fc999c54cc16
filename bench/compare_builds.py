#!/usr/bin/python3
"""Compares detect_bench of two build folders, run in turns on one machine.

usage: compare_builds.py BEFORE AFTER [--rounds N] [--data FOLDER] [--keep FOLDER]

BEFORE and AFTER are build folders (each with bench/detect_bench and the
programs it runs beside it). The two benchmarks run N times each (default 3)
in the order B A A B B A ..., one round of detect_bench at a time, so that a
busy moment of the machine falls on both alike. Every figure is then the
best of its runs (the shortest time, the highest rate, the smallest memory),
and the table gives before, after, after / before and the spread of each
build (its worst run against its best, in per cent). A figure is marked
"worse" when the after build's best is worse than the before build's best by
more than both spreads: beyond what one build varies between runs.

A detection whose convolution runs beside its pyramid's construction
counts the convolution of the levels finished meanwhile in its pyramid
stage, so that stage alone is not the same work in a build that overlaps
and in one that does not. Two figures compare like with like: the pyramid
and the convolution together (the sum of the two stages, derived for a
build whose benchmark does not print it), and the pyramid built alone (the
pyramid stage of the detections without overlap; for a build whose
benchmark has no detections without overlap, as it never overlaps, its
pyramid stage).

--keep writes every run's output there (before-1.txt, after-1.txt, ...).
"""

import argparse
import os
import re
import subprocess
import sys

LOWER, HIGHER = "lower", "higher"

CONFIGURATION = re.compile(r"^(\S+), (\d+) x (\d+) \(")

# Each line of the benchmark that holds figures: its pattern, whether its
# figures belong to the model and size above it ("{c}" in their names), and
# for each figure its name (with "{1}" for a group of the match that names
# it), the group that holds its value, and which way is better.
LINES = [
    (r"^  (pyramid|convolution|rules and transforms|extraction|suppression|total)\s+([\d.]+) ms\s+([\d.]+) ms$",
     True, [("{c} {1}, 1 thread (ms)", 2, LOWER), ("{c} {1}, all threads (ms)", 3, LOWER)]),
    (r"^  pyramid and convolution: 1 thread ([\d.]+) ms, all threads ([\d.]+) ms$",
     True, [("{c} pyramid and convolution, 1 thread (ms)", 1, LOWER),
            ("{c} pyramid and convolution, all threads (ms)", 2, LOWER)]),
    (r"^  pyramid alone .*: 1 thread ([\d.]+) ms, all threads ([\d.]+) ms$",
     True, [("{c} pyramid alone, 1 thread (ms)", 1, LOWER), ("{c} pyramid alone, all threads (ms)", 2, LOWER)]),
    (r"right after the detection on 1 thread.*: all threads ([\d.]+) ms",
     True, [("{c} total after 1 thread, all threads (ms)", 1, LOWER)]),
    (r"in the workspace of the detection before: 1 thread ([\d.]+) ms, all threads ([\d.]+) ms",
     True, [("{c} total, kept workspace, 1 thread (ms)", 1, LOWER),
            ("{c} total, kept workspace, all threads (ms)", 2, LOWER)]),
    (r"every level at once, not in \d+ groups: all threads ([\d.]+) ms",
     True, [("{c} total, every level at once, all threads (ms)", 1, LOWER)]),
    (r"reference paths .*: ([\d.]+) ms,", True, [("{c} reference paths (ms)", 1, LOWER)]),
    (r"^five models on .*: detectAll ([\d.]+) ms, five detect calls ([\d.]+) ms",
     False, [("five models: detectAll (ms)", 1, LOWER), ("five models: five detect calls (ms)", 2, LOWER)]),
    (r"^  (\d+) callers?\s*: ([\d.]+) images/s", False, [("concurrent detect, {1} callers (images/s)", 2, HIGHER)]),
    (r"^spotclip, .*: [\d.]+ s, ([\d.]+) frames/s", False, [("spotclip 50 frames (frames/s)", 1, HIGHER)]),
    (r"^spotclip peak resident memory: (\d+) MB over 50 frames, (\d+) MB over 200",
     False, [("spotclip peak memory, 50 frames (MB)", 1, LOWER), ("spotclip peak memory, 200 frames (MB)", 2, LOWER)]),
    (r"^spotpic2, person_final, 1920 x 1080, display off: peak resident memory (\d+) MB",
     False, [("spotpic2 1920x1080 peak memory (MB)", 1, LOWER)]),
    (r"^  (\d+) x (\d+)\s+\d+ MB\s+(\d+) MB", False, [("spotpic2 {1}x{2} peak memory (MB)", 3, LOWER)]),
    (r"^this benchmark's own peak resident memory: (\d+) MB", False, [("detect_bench peak memory (MB)", 1, LOWER)]),
]
PATTERNS = [(re.compile(pattern), ofConfiguration, named) for pattern, ofConfiguration, named in LINES]


def figures(text):
    """The figures of one detect_bench output: name -> (value, better)."""
    found = {}
    configuration = None
    for line in text.splitlines():
        m = CONFIGURATION.match(line)
        if m:
            configuration = "%s %sx%s" % m.groups()
            continue
        for pattern, ofConfiguration, named in PATTERNS:
            m = pattern.search(line)
            if not m or (ofConfiguration and not configuration):
                continue
            for name, group, better in named:
                label = name.replace("{c}", configuration or "")
                for k, value in enumerate(m.groups(), start=1):
                    label = label.replace("{%d}" % k, value)
                found[label] = (float(m.group(group)), better)
            break
    return found


# The line of the detections without overlap: a build whose benchmark lacks
# it never overlaps its convolution with its pyramid.
WITHOUT_OVERLAP = re.compile(r"the convolution after the whole pyramid \(no overlap\)")


def withLikeFigures(found, text):
    """Adds what a build's benchmark does not print of the figures that
    compare the same work: the pyramid and convolution together, and the
    pyramid alone of a build that never overlaps the two."""
    overlaps = bool(WITHOUT_OVERLAP.search(text))
    for name in list(found):
        m = re.match(r"^(.*) pyramid, (1 thread|all threads) \(ms\)$", name)
        if not m:
            continue
        configuration, threads = m.groups()
        convolution = "%s convolution, %s (ms)" % (configuration, threads)
        together = "%s pyramid and convolution, %s (ms)" % (configuration, threads)
        if together not in found and convolution in found:
            found[together] = (found[name][0] + found[convolution][0], LOWER)
        alone = "%s pyramid alone, %s (ms)" % (configuration, threads)
        if alone not in found and not overlaps:
            found[alone] = found[name]
    return found


def best(values, better):
    return min(values) if better == LOWER else max(values)


def spread(values, better):
    """The worst run against the best, in per cent."""
    good = best(values, better)
    bad = max(values) if better == LOWER else min(values)
    if good == 0 or bad == 0:
        return 0.0
    return 100.0 * (bad / good - 1) if better == LOWER else 100.0 * (good / bad - 1)


def run(build, data, log):
    program = os.path.join(build, "bench", "detect_bench")
    result = subprocess.run([program, "1", data], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True)
    if log:
        with open(log, "w") as out:
            out.write(result.stdout)
    if result.returncode != 0:
        sys.exit("%s ended with status %d:\n%s" % (program, result.returncode, result.stdout[-2000:]))
    return withLikeFigures(figures(result.stdout), result.stdout)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--data", default=os.path.normpath(os.path.join(here, "..", "..", "shared", "data")))
    parser.add_argument("--keep")
    arguments = parser.parse_args()
    if arguments.rounds < 1:
        parser.error("--rounds is at least 1")
    for build in (arguments.before, arguments.after):
        if not os.access(os.path.join(build, "bench", "detect_bench"), os.X_OK):
            parser.error("no bench/detect_bench in %s" % build)
    if arguments.keep:
        os.makedirs(arguments.keep, exist_ok=True)

    runs = {"before": [], "after": []}
    builds = {"before": arguments.before, "after": arguments.after}
    for r in range(arguments.rounds):
        # B A, then A B: each build goes first as often as the other.
        order = ["before", "after"] if r % 2 == 0 else ["after", "before"]
        for which in order:
            log = os.path.join(arguments.keep, "%s-%d.txt" % (which, r + 1)) if arguments.keep else None
            print("round %d of %d: %s" % (r + 1, arguments.rounds, which), file=sys.stderr, flush=True)
            runs[which].append(run(builds[which], arguments.data, log))

    names = []
    for found in runs["before"] + runs["after"]:
        for name in found:
            if name not in names:
                names.append(name)
    width = max(len(name) for name in names) if names else 10
    print("%-*s %10s %10s %7s %8s %8s" % (width, "figure (best of %d runs each)" % arguments.rounds, "before",
                                         "after", "ratio", "spread B", "spread A"))
    for name in names:
        values = {which: [found[name][0] for found in runs[which] if name in found] for which in runs}
        if not values["before"] or not values["after"]:
            continue
        better = next(found[name][1] for found in runs["before"] + runs["after"] if name in found)
        b, a = best(values["before"], better), best(values["after"], better)
        sb, sa = spread(values["before"], better), spread(values["after"], better)
        ratio = a / b if b else float("nan")
        loss = 100.0 * (ratio - 1 if better == LOWER else (b / a - 1 if a else float("inf")))
        mark = "  worse" if loss > max(sb, sa) else ""
        print("%-*s %10.1f %10.1f %7.3f %7.1f%% %7.1f%%%s" % (width, name, b, a, ratio, sb, sa, mark))


if __name__ == "__main__":
    main()
