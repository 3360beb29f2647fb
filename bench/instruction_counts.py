#!/usr/bin/env python3
"""Executed instructions of ours and of the C library's peer, per byte, on the host and on the
32-bit ARM target.

Builds bench/InstructionCount.cpp twice, optimised (RelWithDebInfo, -O2): for the host and,
cross, for armhf. Counts with cachegrind: the host's valgrind, and valgrind:armhf fetched with
`apt-get download` and unpacked with `dpkg -x` under the build directory (not installed),
run by `qemu-arm -cpu cortex-a15` in user mode. Valgrind decodes and counts the guest's code
itself, so the counts repeat to the instruction. Each case runs with K and with 2K rounds; the
difference is K rounds without set-up and start-up. Prints one table row per workload, and
fails when ours and the peer give different results on the same bytes, or when a row given
with --require misses its ratio.

Usage: bench/instruction_counts.py [--build DIR] [--jobs N] [--targets host,armhf]
                                   [--require RATIO]
"""
import argparse
import concurrent.futures
import glob
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLCHAIN = os.path.join(ROOT, "cmake", "arm-linux-gnueabihf.cmake")
# The work of K rounds is about this many units of text, so that it stands well above the
# noise of nothing (counts are exact, but the first round pays for lazy binding and the like,
# which the difference leaves out only when K is at least 1).
WORK_UNITS = 1 << 18


def run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


def build(build_dir, name, toolchain):
    out = os.path.join(build_dir, name)
    command = ["cmake", "-S", ROOT, "-B", out, "-G", "Ninja",
               "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DQOR_BUILD_TESTS=OFF",
               "-DQOR_BUILD_SSLINIT=OFF", "-DQOR_BUILD_BENCHMARKS=ON",
               "-DQOR_INSTRUCTION_COUNT_ONLY=ON", "-DQOR_WERROR=ON"]
    if toolchain:
        command.append("-DCMAKE_TOOLCHAIN_FILE=" + toolchain)
    run(command, stdout=subprocess.DEVNULL)
    run(["cmake", "--build", out, "--target", "instruction_count", "-j", "6"],
        stdout=subprocess.DEVNULL)
    return os.path.join(out, "bench", "instruction_count")


def armhf_valgrind(build_dir):
    """The unpacked valgrind:armhf: (tool binary, launcher, library directory)."""
    root = os.path.join(build_dir, "valgrind-armhf")
    lib = os.path.join(root, "usr", "libexec", "valgrind")
    tool = os.path.join(lib, "cachegrind-arm-linux")
    if not os.path.exists(tool):
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(root)
        run(["apt-get", "download", "valgrind:armhf"], cwd=root, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        deb = glob.glob(os.path.join(root, "valgrind_*_armhf.deb"))
        if len(deb) != 1:
            sys.exit("apt-get download valgrind:armhf gave no package "
                     "(is armhf a foreign architecture here? dpkg --add-architecture armhf)")
        run(["dpkg", "-x", deb[0], root])
    return tool, os.path.join(root, "usr", "bin", "valgrind.bin"), lib


def counter(target, build_dir):
    """The command prefix that counts a driver's instructions into an output file."""
    if target == "host":
        return lambda out: ["valgrind", "--tool=cachegrind", "--cache-sim=no",
                            "--cachegrind-out-file=" + out]
    tool, launcher, lib = armhf_valgrind(build_dir)
    # The tool runs as the launcher would start it: it needs to be told its own name, or it
    # preloads memcheck's replacements, and where its files are.
    return lambda out: ["qemu-arm", "-L", "/", "-cpu", "cortex-a15",
                        "-E", "VALGRIND_LIB=" + lib, "-E", "VALGRIND_LAUNCHER=" + launcher,
                        tool, "--tool=cachegrind", "--cache-sim=no",
                        "--cachegrind-out-file=" + out]


def count_once(prefix, driver, case, rounds, inputs, out):
    result = subprocess.run(prefix(out) + [driver, "run", case, str(rounds), inputs],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("%s %s x%d failed:\n%s" % (driver, case, rounds, result.stderr))
    digest = re.search(r"^digest (\w+)$", result.stdout, re.M).group(1)
    with open(out) as f:
        total = int(re.search(r"^summary: (\d+)", f.read(), re.M).group(1))
    return total, digest


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "icount"))
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--targets", default="host,armhf")
    parser.add_argument("--require", type=float, default=None,
                        help="fail when an armhf row's ratio is above this")
    args = parser.parse_args()
    targets = args.targets.split(",")
    os.makedirs(args.build, exist_ok=True)

    drivers = {"host": build(args.build, "host", None)}
    if "armhf" in targets:
        drivers["armhf"] = build(args.build, "armhf", TOOLCHAIN)
    inputs = os.path.join(args.build, "inputs")
    os.makedirs(inputs, exist_ok=True)
    run([drivers["host"], "inputs", inputs])
    rows = []
    for line in subprocess.run([drivers["host"], "rows", inputs], check=True,
                               capture_output=True, text=True).stdout.splitlines():
        label, ours, peer, units = line.split("\t")
        rows.append((label, ours, peer, int(units)))

    outputs = os.path.join(args.build, "out")
    shutil.rmtree(outputs, ignore_errors=True)
    os.makedirs(outputs)
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for target in targets:
            prefix = counter(target, args.build)
            for label, ours, peer, units in rows:
                rounds = max(1, WORK_UNITS // units)
                for case in (ours, peer):
                    for k in (rounds, 2 * rounds):
                        key = (target, case, k)
                        if key not in jobs:
                            out = os.path.join(outputs, "%s-%s-%d" % (
                                target, case.replace("/", "_"), k))
                            jobs[key] = pool.submit(count_once, prefix, drivers[target], case,
                                                    k, inputs, out)
    failures = []

    def per_unit(target, case, units):
        rounds = max(1, WORK_UNITS // units)
        once, digest = jobs[(target, case, rounds)].result()
        twice, digest2 = jobs[(target, case, 2 * rounds)].result()
        if digest != digest2:
            failures.append("%s %s: K and 2K rounds differ" % (target, case))
        return (twice - once) / (rounds * units), digest

    header = "| workload | " + " | ".join(
        "%s ours / peer (instructions per unit)" % t for t in targets) + " |"
    print(header)
    print("|---|" + "---|" * len(targets))
    for label, ours, peer, units in rows:
        cells = []
        for target in targets:
            a, da = per_unit(target, ours, units)
            b, db = per_unit(target, peer, units)
            ratio = a / b
            mark = ""
            if da != db:
                failures.append("%s %s: ours and the peer give different results" %
                                (target, label))
                mark = " (results differ)"
            if target == "armhf" and args.require is not None and ratio > args.require:
                failures.append("%s %s: %.2f above %.2f" % (target, label, ratio, args.require))
            cells.append("%.2f / %.2f = %.2f%s" % (a, b, ratio, mark))
        print("| %s | %s |" % (label, " | ".join(cells)))
    if failures:
        print("\n".join(["FAILED:"] + failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
