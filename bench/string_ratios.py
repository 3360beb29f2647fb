#!/usr/bin/env python3
"""Ratios ours / std from a string_base_bench JSON report (median of the repetitions)."""
import json
import sys

PAIRS = {"String": "std::string", "WString": "std::wstring"}

times = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name", "median") != "median":
        continue
    name = b["run_name"] if "run_name" in b else b["name"]
    operation, kind, *size = name.split("/")
    times[(operation, kind, "/".join(size))] = b["real_time"]

print("| operation | size | String / std::string | WString / std::wstring |")
print("|---|---|---|---|")
for (operation, kind, size), ours in sorted(times.items()):
    if kind != "String":
        continue
    cells = []
    for mine, theirs in PAIRS.items():
        cells.append("%.2f" % (times[(operation, mine, size)] / times[(operation, theirs, size)]))
    print("| %s | %s | %s |" % (operation, size or "1 MiB total", " | ".join(cells)))
