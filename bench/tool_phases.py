#!/usr/bin/env python3
"""Splits the samples of `perf record --call-graph dwarf` over repeated pelrin runs into the
phases of a run and prints milliseconds per run for each.

Usage: perf script -i perf.data --comm pelrin -F ip,sym --no-demangle \\
           | bench/tool_phases.py <sampling frequency in Hz> <number of runs>

A sample belongs to the most specific phase whose marker function is on its stack (the
markers of a phase are tried in the order of PHASES, first match wins), so the OpenSSL
initialisation that the first call into libcrypto sets off counts as initialisation and not
as whatever call set it off.
"""

import sys

# (phase, marker functions); a marker matches a frame whose symbol contains it.
PHASES = [
    ("exec (kernel)", ["do_execveat_common", "load_elf_binary"]),
    ("OpenSSL initialisation and configuration", ["OPENSSL_init_crypto", "CONF_modules_load"]),
    ("exit: OpenSSL clean-up", ["OPENSSL_cleanup"]),
    ("key: read and parse", ["PEM_read_bio_PrivateKey", "readKey", "readStored"]),
    ("certificate: read and parse", ["PEM_read_bio_X509", "PEM_ASN1_read_bio", "readCertificate"]),
    ("checks: key consistency", ["keyIsConsistent", "EVP_PKEY_pairwise_check"]),
    ("checks: key matches certificate", ["EVP_PKEY_eq"]),
    ("checks: dates", ["validFromNowFor", "ASN1_TIME_diff"]),
    ("settings and files", ["readSettings", "ensureDirectory", "refuseSymbolicLink",
                            "openExisting", "storedPairIsUsable"]),
    ("library: other work in Init and Uninit", ["VYNSSLINIT_Init", "VYNSSLINIT_Uninit"]),
    ("loading libvynsslinit and libcrypto (dlopen)", ["_dl_open", "dlopen", "SharedLibrary4load"]),
    ("unloading (dlclose)", ["_dl_close", "dlclose"]),
    ("symbol look-up", ["lookupSymbol"]),
    ("account check", ["checkAccount"]),
    ("tool: rest of the run", ["runSslStage", "runGuarded"]),
    ("exit: other handlers", ["__run_exit_handlers", "_dl_fini"]),
    ("static initialisation", ["call_init", "_dl_init", "__libc_csu_init",
                               "_GLOBAL__sub_I"]),
    ("loader: the tool's own libraries", ["_dl_start", "_dl_sysdep_start", "_dl_relocate_object",
                                           "dl_main"]),
]
OTHER = "other (page faults, libc start, unattributed)"


def stacks(lines):
    frames = []
    for line in lines:
        line = line.strip()
        if not line:
            if frames:
                yield frames
            frames = []
            continue
        parts = line.split(None, 1)
        frames.append(parts[1] if len(parts) > 1 else "")
    if frames:
        yield frames


def phase_of(frames):
    for name, markers in PHASES:
        for frame in frames:
            if any(marker in frame for marker in markers):
                return name
    return OTHER


def main():
    frequency = float(sys.argv[1])
    runs = int(sys.argv[2])
    counts = {}
    total = 0
    for frames in stacks(sys.stdin):
        name = phase_of(frames)
        counts[name] = counts.get(name, 0) + 1
        total += 1
    order = [name for name, _ in PHASES] + [OTHER]
    print("| phase | ms per run |")
    print("|---|---|")
    for name in order:
        if name in counts:
            print(f"| {name} | {counts[name] / frequency * 1000 / runs:.2f} |")
    print(f"| total | {total / frequency * 1000 / runs:.2f} |")


if __name__ == "__main__":
    main()
