#!/usr/bin/env python3
"""Ratios other / ours from a utf8_bench JSON report (median of the repetitions)."""
import json
import sys

times = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name", "median") != "median":
        continue
    direction, kind, size, impl = b["run_name"].split("/")
    times.setdefault((direction, kind, int(size)), {})[impl] = b["real_time"]

DIRECTIONS = {"to_wide": "UTF-8 -> wide", "to_utf8": "wide -> UTF-8"}
KINDS = ["ascii", "words", "mixed", "cjk", "four-byte"]
print("| direction | text | size | iconv / qor | utfcpp / qor |")
print("|---|---|---|---|---|")
for direction, label in DIRECTIONS.items():
    for kind in KINDS:
        for size in sorted(s for d, k, s in times if d == direction and k == kind):
            t = times[(direction, kind, size)]
            print("| %s | %s | %d | %.2f | %.2f |"
                  % (label, kind, size, t["iconv"] / t["qor"], t["utfcpp"] / t["qor"]))
