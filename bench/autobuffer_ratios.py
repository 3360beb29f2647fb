#!/usr/bin/env python3
"""Medians over several auto_buffer_bench JSON reports, and the ratios ours / theirs.

Usage: autobuffer_ratios.py run1.json run2.json run3.json
"""
import json
import statistics
import sys

OURS = {"AutoBuffer", "BinaryFile"}

samples = {}
for path in sys.argv[1:]:
    for b in json.load(open(path))["benchmarks"]:
        operation, kind, *size = b["name"].split("/")
        samples.setdefault((operation, "/".join(size)), {}).setdefault(kind, []).append(
            b["real_time"])

print("| operation | bytes | ours (ns, median) | others (ns, median) | ours / other |")
print("|---|---|---|---|---|")
for (operation, size), kinds in sorted(samples.items(), key=lambda k: (k[0][0], int(k[0][1] or 0))):
    ours = [k for k in kinds if k in OURS][0]
    mine = statistics.median(kinds[ours])
    others = {k: statistics.median(v) for k, v in kinds.items() if k != ours}
    print("| %s | %s | %s %.0f | %s | %s |" % (
        operation, size or "1 MiB in 1-16 B pieces", ours, mine,
        ", ".join("%s %.0f" % (k, t) for k, t in sorted(others.items())),
        ", ".join("%.2f vs %s" % (mine / t, k) for k, t in sorted(others.items()))))
