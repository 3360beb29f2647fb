#!/usr/bin/env python3
"""Splits one pelrin run, recorded by callgrind with a dump at each boundary of a phase, into
its phases and prints the instructions of each.

Usage: bench/tool_phases.py <callgrind output file> [<another run's output file>]
       bench/tool_phases.py --options     prints the callgrind options to record a run with

The run must have been recorded with those options (tool_startup.sh does that): callgrind
then writes one part per stretch between two boundaries (<file>.1, <file>.2,
... and <file> itself for the last), each with its instruction count and the boundary that
ended it. A stretch belongs to the phase of the marked function it runs in (the innermost
one for the configuration file, else the outermost one below VYNSSLINIT_Init), or to the
stretch of the tool between them. With two files the table has a column for each.
"""

import glob
import re
import sys

# The boundaries: (before or after, function).
MARKERS = [
    ("before", "main"),
    ("before", "vyn::qor::osdep::SharedLibrary::SharedLibrary*"),
    ("before", "VYNSSLINIT_Init"),
    ("after", "VYNSSLINIT_Init"),
    ("before", "CONF_modules_load_file_ex"),
    ("after", "CONF_modules_load_file_ex"),
    ("before", "PEM_read_bio_X509"),
    ("after", "PEM_read_bio_X509"),
    ("before", "PEM_read_bio_PrivateKey_ex"),
    ("after", "PEM_read_bio_PrivateKey_ex"),
    ("before", "OSSL_DECODER_CTX_new_for_pkey"),
    ("after", "OSSL_DECODER_CTX_new_for_pkey"),
    ("before", "OSSL_DECODER_from_bio"),
    ("after", "OSSL_DECODER_from_bio"),
    ("before", "EVP_PKEY_pairwise_check"),
    ("after", "EVP_PKEY_pairwise_check"),
    ("before", "exit"),
]
CALLGRIND_OPTIONS = [f"--dump-{when}={name}" for when, name in MARKERS]

# Phases in the order of a run; a function opened inside VYNSSLINIT_Init names its phase.
PHASES = [
    ("start", "start: the dynamic loader (the tool's libraries, nss_wrapper), static initialisation"),
    ("tool", "tool: account check, library name"),
    ("load", "loading libvynsslinit and libcrypto, entry-point look-up"),
    ("init", "library: settings, files, OpenSSL's first start, date checks"),
    ("CONF_modules_load_file_ex", "OpenSSL: reading the configuration file"),
    ("PEM_read_bio_X509", "certificate: decoding (sets up OpenSSL's decoders)"),
    ("key", "key: decoding"),
    ("EVP_PKEY_pairwise_check", "checks: key consistency (pairwise)"),
    ("after", "Uninit, unloading"),
    ("exit", "exit handlers (OpenSSL clean-up, nss_wrapper, streams)"),
]
KEY_FUNCTIONS = {"PEM_read_bio_PrivateKey_ex", "OSSL_DECODER_CTX_new_for_pkey",
                 "OSSL_DECODER_from_bio"}


def parts(path):
    """(instructions, boundary that ended the part) for each part, in order."""
    numbered = sorted(glob.glob(path + ".*"), key=lambda name: int(name.rsplit(".", 1)[1]))
    result = []
    for name in numbered + [path]:
        count = 0
        trigger = ""
        with open(name) as file:
            for line in file:
                if line.startswith("summary:"):
                    count = int(line.split()[1])
                elif line.startswith("desc: Trigger:"):
                    trigger = line.split(":", 2)[2].strip()
        result.append((count, trigger))
    return result


def phase(stage, open_functions):
    if "CONF_modules_load_file_ex" in open_functions:
        return "CONF_modules_load_file_ex"
    if stage != "init" or not open_functions:
        return stage
    outer = open_functions[0]
    if outer in KEY_FUNCTIONS:
        return "key"
    return outer if outer in ("PEM_read_bio_X509", "EVP_PKEY_pairwise_check") else stage


def split(path):
    totals = {}
    stage = "start"
    open_functions = []
    for count, trigger in parts(path):
        match = re.match(r"--dump-(before|after)=(.*)", trigger)
        when, function = match.groups() if match else ("", "")
        # Callgrind misses a boundary now and then (a function entered from the one that just
        # returned); a stretch that ends on leaving a function then ran in it.
        running = open_functions or ([function] if when == "after" else [])
        name = phase(stage, running)
        totals[name] = totals.get(name, 0) + count
        if not match:
            continue
        if function == "main":
            stage = "tool"
        elif function.startswith("vyn::qor::osdep::SharedLibrary"):
            stage = "load"
        elif function == "VYNSSLINIT_Init":
            stage = "init" if when == "before" else "after"
        elif function == "exit":
            stage = "exit"
        elif when == "before":
            open_functions.append(function)
        elif open_functions and open_functions[-1] == function:
            open_functions.pop()
    return totals


def main():
    runs = [split(path) for path in sys.argv[1:]]
    header = " | ".join(f"instructions ({i + 1})" for i in range(len(runs))) if len(runs) > 1 \
        else "instructions"
    print(f"| phase | {header} |")
    print("|---|" + "---|" * len(runs))
    for key, label in PHASES:
        if any(key in run for run in runs):
            cells = " | ".join(f"{run.get(key, 0):,}" for run in runs)
            print(f"| {label} | {cells} |")
    cells = " | ".join(f"{sum(run.values()):,}" for run in runs)
    print(f"| total | {cells} |")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--options":
        print(" ".join(CALLGRIND_OPTIONS))
    else:
        main()
