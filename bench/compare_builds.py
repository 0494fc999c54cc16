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

--keep writes every run's output there (before-1.txt, after-1.txt, ...).
"""

import argparse
import os
import re
import subprocess
import sys

LOWER, HIGHER = "lower", "higher"

CONFIGURATION = re.compile(r"^(\S+), (\d+) x (\d+) \(")
STAGE = re.compile(r"^  (pyramid|convolution|rules and transforms|extraction|suppression|total)\s+"
                   r"([\d.]+) ms\s+([\d.]+) ms$")
AFTER_IDLE = re.compile(r"right after the detection on 1 thread.*: all threads ([\d.]+) ms")
WARM = re.compile(r"in the workspace of the detection before: 1 thread ([\d.]+) ms, all threads ([\d.]+) ms")
AT_ONCE = re.compile(r"every level at once, not in \d+ groups: all threads ([\d.]+) ms")
REFERENCE = re.compile(r"reference paths .*: ([\d.]+) ms,")
FIVE_MODELS = re.compile(r"^five models on .*: detectAll ([\d.]+) ms, five detect calls ([\d.]+) ms")
CALLERS = re.compile(r"^  (\d+) callers?\s*: ([\d.]+) images/s")
CLIP_RATE = re.compile(r"^spotclip, .*: [\d.]+ s, ([\d.]+) frames/s")
CLIP_MEMORY = re.compile(r"^spotclip peak resident memory: (\d+) MB over 50 frames, (\d+) MB over 200")
PICTURE_MEMORY = re.compile(r"^spotpic2, person_final, 1920 x 1080, display off: peak resident memory (\d+) MB")
SIZE_MEMORY = re.compile(r"^  (\d+ x \d+)\s+(\d+) MB\s+(\d+) MB")
OWN_MEMORY = re.compile(r"^this benchmark's own peak resident memory: (\d+) MB")


def figures(text):
    """The figures of one detect_bench output: name -> (value, better)."""
    found = {}
    configuration = None

    def put(name, value, better):
        found[name] = (float(value), better)

    for line in text.splitlines():
        m = CONFIGURATION.match(line)
        if m:
            configuration = "%s %sx%s" % m.groups()
            continue
        m = STAGE.match(line)
        if m and configuration:
            put("%s %s, 1 thread (ms)" % (configuration, m.group(1)), m.group(2), LOWER)
            put("%s %s, all threads (ms)" % (configuration, m.group(1)), m.group(3), LOWER)
            continue
        m = AFTER_IDLE.search(line)
        if m and configuration:
            put("%s total after 1 thread, all threads (ms)" % configuration, m.group(1), LOWER)
            continue
        m = WARM.search(line)
        if m and configuration:
            put("%s total, kept workspace, 1 thread (ms)" % configuration, m.group(1), LOWER)
            put("%s total, kept workspace, all threads (ms)" % configuration, m.group(2), LOWER)
            continue
        m = AT_ONCE.search(line)
        if m and configuration:
            put("%s total, every level at once, all threads (ms)" % configuration, m.group(1), LOWER)
            continue
        m = REFERENCE.search(line)
        if m and configuration:
            put("%s reference paths (ms)" % configuration, m.group(1), LOWER)
            continue
        m = FIVE_MODELS.match(line)
        if m:
            put("five models: detectAll (ms)", m.group(1), LOWER)
            put("five models: five detect calls (ms)", m.group(2), LOWER)
            continue
        m = CALLERS.match(line)
        if m:
            put("concurrent detect, %s callers (images/s)" % m.group(1), m.group(2), HIGHER)
            continue
        m = CLIP_RATE.match(line)
        if m:
            put("spotclip 50 frames (frames/s)", m.group(1), HIGHER)
            continue
        m = CLIP_MEMORY.match(line)
        if m:
            put("spotclip peak memory, 50 frames (MB)", m.group(1), LOWER)
            put("spotclip peak memory, 200 frames (MB)", m.group(2), LOWER)
            continue
        m = PICTURE_MEMORY.match(line)
        if m:
            put("spotpic2 1920x1080 peak memory (MB)", m.group(1), LOWER)
            continue
        m = SIZE_MEMORY.match(line)
        if m:
            put("spotpic2 %s peak memory (MB)" % m.group(1).replace(" ", ""), m.group(3), LOWER)
            continue
        m = OWN_MEMORY.match(line)
        if m:
            put("detect_bench peak memory (MB)", m.group(1), LOWER)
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
    return figures(result.stdout)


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
