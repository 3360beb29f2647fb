#!/usr/bin/env python3
"""Every system call the SSL initialisation library makes, made to fail or killed in turn.

For each situation (a first run, a renewal, a renewal with staged files left by a run that
was cut off, a pair that is kept), one clean run of pelrin is traced with stack traces to find
the calls made from inside libvynsslinit.so.13 (its own and OpenSSL's on its behalf). Then, for
each occurrence of each of those calls, pelrin runs once killed there and once each with
ENOSPC, EIO, EACCES and, for calls a signal can interrupt, EINTR injected there. After each run:

- standard error is nothing after success, otherwise at most the library's line and then one
  "[Pelrin] " line;
- no key file (key.pem and the staged .key.pem.*) can be read by group or others, and every
  file the library creates is created without any right for them;
- the pair is the old one (bytes and inode), or a complete new matching one, or (first run)
  absent; a failing run leaves no staged file of its own;
- a call the library makes itself, interrupted, is repeated: the run succeeds;
- the clean run names the pair's directory by path nowhere: it reaches it through the
  descriptor of its parent once and does every later step relative to its own descriptor;
- one clean follow-up run exits 0 and leaves exactly one usable pair and no staged file.

Prints one line per case and a final count; exits 1 when a case failed, 77 (skipped) when
strace cannot trace here.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import time

LIBRARY = "libvynsslinit.so.13"
FAILED_LINE = "[Pelrin] std::exception: Failed to initialize VYN SSL"
ERRORS = ["ENOSPC", "EIO", "EACCES"]
# Calls that a signal can interrupt; only these get EINTR.
INTERRUPTIBLE = {"read", "write", "writev", "open", "openat", "flock", "fsync", "fdatasync",
                 "fchmod", "chmod", "mkdir", "getdents64", "getrandom"}
# Memory and thread machinery of the C library (and of a sanitizer's runtime), which the
# kernel does not fail with any of these errors and whose failure they answer by aborting
# (futex) or by crashing (brk): these calls are only killed at.
NEVER_FAILING = {"futex", "brk", "mmap", "munmap", "mprotect", "madvise", "mremap", "getpid",
                 "gettid"}
# Frames of the coverage runtime, which writes its counters when the process ends: not the
# library's work.
NOT_THE_LIBRARY = "__gcov"
# Frames of these modules are the C library (or a sanitizer's interceptors) doing the call on
# someone's behalf; the first frame outside them tells whose call it is.
CALL_CARRIERS = ("/libc.so", "/libasan.so", "/libubsan.so", "/libclang_rt.")
STRERROR = {"ENOSPC": "No space left on device", "EIO": "Input/output error",
            "EACCES": "Permission denied", "EINTR": "Interrupted system call"}
# A bound on one run, for a run that hangs, not a measure of speed: a run traced with stack
# traces takes well under a second alone, but on a shared machine under load many times that.
RUN_SECONDS = 600
LEFTOVERS = {".key.pem.Ab12Cd": "an old key, half written\n",
             ".cert.pem.Ef34Gh": "an old certificate, half written\n"}


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pelrin", required=True)
    parser.add_argument("--library-dir", required=True)
    parser.add_argument("--nss-wrapper", required=True)
    # One run per processor: more only queue up behind each other, and each run's bound
    # (RUN_SECONDS) is meant for a run that has a processor to itself.
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--only", help="run the situations whose names contain this")
    parser.add_argument("--skip", help="skip the sweep, giving this reason")
    return parser.parse_args()


class Runner:
    def __init__(self, arguments, root):
        self.arguments = arguments
        self.root = root
        with open(os.path.join(root, "passwd"), "w") as out:
            out.write(f"webserv:x:{os.getuid()}:{os.getgid()}:Web server:{root}:/bin/false\n")
        with open(os.path.join(root, "group"), "w") as out:
            out.write(f"webserv:x:{os.getgid()}:\n")

    def environment(self, directory, extra):
        environment = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LD_PRELOAD": self.arguments.nss_wrapper,
            "LD_LIBRARY_PATH": self.arguments.library_dir,
            "NSS_WRAPPER_PASSWD": os.path.join(self.root, "passwd"),
            "NSS_WRAPPER_GROUP": os.path.join(self.root, "group"),
            "NSS_WRAPPER_HOSTNAME": "device.example.test",
            "NSS_WRAPPER_DISABLE_DEEPBIND": "1",
            "VYNSSLINIT_DIR": directory,
        }
        if "UBSAN_OPTIONS" in os.environ:
            environment["UBSAN_OPTIONS"] = os.environ["UBSAN_OPTIONS"]
        # The leak checker stops the process with ptrace, which strace already holds.
        environment["ASAN_OPTIONS"] = (os.environ.get("ASAN_OPTIONS", "") +
                                       ":verify_asan_link_order=0:detect_leaks=0")
        environment.update(extra)
        return environment

    def run(self, directory, extra, strace=None):
        command = ([shutil.which("strace")] + strace if strace else []) + [self.arguments.pelrin]
        done = subprocess.run(command, env=self.environment(directory, extra),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_SECONDS)
        return done.returncode, done.stdout.decode(errors="replace"), \
            done.stderr.decode(errors="replace")


# --- the clean trace -------------------------------------------------------------------------

class Call:
    def __init__(self, name, index, line, frames):
        self.name = name
        self.index = index  # this call's number among the calls of its name, from 1
        self.line = line
        self.frames = frames

    def in_library(self):
        return any(LIBRARY in frame for frame in self.frames) and \
            not any(NOT_THE_LIBRARY in frame for frame in self.frames)

    def own(self):
        """Made by the library's own code rather than by OpenSSL or the C library."""
        for frame in self.frames:
            if not any(carrier in frame for carrier in CALL_CARRIERS):
                return LIBRARY in frame
        return False

    def label(self):
        return f"{self.name}#{self.index}"


def parse_trace(text):
    calls = []
    counts = {}
    current = None
    for line in text.splitlines():
        if line.startswith(" > "):
            if current is not None:
                current.frames.append(line[3:])
            continue
        match = re.match(r"^(?:\d+ +)?([a-z0-9_]+)\(", line)
        if not match:
            current = None
            continue
        name = match.group(1)
        counts[name] = counts.get(name, 0) + 1
        current = Call(name, counts[name], line, [])
        calls.append(current)
    return calls


# A call's directory argument as strace -y shows it: AT_FDCWD, or a descriptor with its path.
DIRECTORY_ARGUMENT = r'(AT_FDCWD|\d+<[^>]*>)'


def resolved(directory, name):
    """The path a (directory, name) pair of a call names; directory as DIRECTORY_ARGUMENT."""
    if name.startswith("/") or directory == "AT_FDCWD":
        return name
    return os.path.join(directory[directory.index("<") + 1:-1], name)


def check_clean_trace(calls, pair_directory):
    """What one clean run must show (traced with -y, so descriptors show their paths): files
    made private from the start, parents flushed, and the pair's directory named by path
    nowhere, so that no step after its check can be sent elsewhere by swapping it."""
    problems = []
    for call in calls:
        opened = re.search(r'openat\(' + DIRECTORY_ARGUMENT +
                           r', "([^"]*)", ([A-Z_|]+)(?:, (0\d+))?\) = \d+', call.line)
        if opened:
            directory, name, flags, mode = opened.groups()
            if "O_CREAT" in flags and int(mode, 8) & 0o077:
                problems.append(f"{resolved(directory, name)} created with mode {mode}")
        changed = re.search(r"fchmod\(\d+<([^>]*)>, (0\d+)\)", call.line)
        if changed:
            path, mode = changed.groups()
            name = os.path.basename(path)
            if int(mode, 8) & 0o077 and not name.startswith(".cert.pem."):
                problems.append(f"{name} given mode {mode}")
        for quoted in re.findall(r'"(/[^"]*)"', call.line):
            if quoted.rstrip("/") == pair_directory or quoted.startswith(pair_directory + "/"):
                problems.append(f"{call.label()} names {quoted} by path")
    for position, call in enumerate(calls):
        made = re.match(r'(?:\d+ +)?mkdirat\(' + DIRECTORY_ARGUMENT + r', "([^"]*)", \d+\) += 0',
                        call.line)
        if not made:
            continue
        parent = os.path.dirname(resolved(*made.groups()).rstrip("/")) or "/"
        flushed = any(re.search(r"fsync\(\d+<" + re.escape(parent) + r">\) += 0", later.line)
                      for later in calls[position + 1:])
        if not flushed:
            problems.append(f"the parent {parent} of the new directory is never flushed")
    return problems


def stat_indices(calls, directory, names):
    """The numbers of the clean run's stat calls on `names` in `directory`, by name."""
    found = {}
    for call in calls:
        examined = re.search(r'newfstatat\(' + DIRECTORY_ARGUMENT + r', "([^"]*)"', call.line)
        if examined:
            path = resolved(*examined.groups())
            if os.path.dirname(path) == directory and os.path.basename(path) in names:
                found.setdefault(os.path.basename(path), call.index)
    return found


# --- the state of a directory ---------------------------------------------------------------

def entries(directory):
    try:
        return set(os.listdir(directory))
    except FileNotFoundError:
        return set()


def is_staged(name):
    return name.startswith(".key.pem.") or name.startswith(".cert.pem.")


def snapshot(directory, name):
    path = os.path.join(directory, name)
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        return None
    with open(path, "rb") as file:
        return status.st_ino, file.read()


def pair_is_usable(directory):
    key = os.path.join(directory, "key.pem")
    certificate = os.path.join(directory, "cert.pem")
    try:
        ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER).load_cert_chain(certificate, key)
        decoded = ssl._ssl._test_decode_cert(certificate)
    except (OSError, ssl.SSLError):
        return False
    now = time.time()
    return (ssl.cert_time_to_seconds(decoded["notBefore"]) <= now <
            ssl.cert_time_to_seconds(decoded["notAfter"]))


def key_problems(directory):
    problems = []
    for name in entries(directory):
        if name == "key.pem" or name.startswith(".key.pem."):
            mode = os.lstat(os.path.join(directory, name)).st_mode & 0o7777
            if mode & 0o077:
                problems.append(f"{name} has mode {mode:04o}")
    return problems


# --- the situations --------------------------------------------------------------------------

class Situation:
    """A directory to start from and the settings of the run."""

    def __init__(self, name, settings, template, leftovers=False):
        self.name = name
        self.settings = settings
        self.template = template  # a directory to copy, or None for no directory at all
        self.leftovers = leftovers

    def prepare(self, directory):
        if self.template is None:
            return
        os.mkdir(directory, 0o700)
        for name in ("key.pem", "cert.pem"):
            shutil.copy2(os.path.join(self.template, name), os.path.join(directory, name))
        if self.leftovers:
            for name, text in LEFTOVERS.items():
                with open(os.open(os.path.join(directory, name),
                                  os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
                    out.write(text)

    def kept(self):
        return self.name == "kept pair"


def make_template(runner, directory, settings):
    status, _, err = runner.run(directory, settings)
    if status != 0 or not pair_is_usable(directory):
        raise RuntimeError(f"cannot make the starting pair in {directory}: {err}")
    return directory


class Fault:
    """One call made to fail (or killed at) once, or every call of a name on one file: by
    path where the call reaches the file through a descriptor of it (reads), by number where
    it names the file relative to the directory's descriptor (each such call is made once)."""

    def __init__(self, call, fault, lasting_on=None):
        self.call = call
        self.fault = fault
        self.lasting_on = lasting_on  # a file name in the directory

    def strace(self, directory, trace):
        action = "signal=KILL" if self.fault == "KILL" else f"error={self.fault}"
        arguments = ["-f", "-qq", "-o", trace, "-e", f"trace={self.call.name}"]
        if self.lasting_on and self.call.index == 0:
            return arguments + ["-P", os.path.join(directory, self.lasting_on),
                                "-e", f"inject={self.call.name}:{action}"]
        return arguments + ["-e", f"inject={self.call.name}:{action}:when={self.call.index}"]

    def label(self):
        if self.lasting_on:
            return f"every {self.call.name} of {self.lasting_on} {self.fault}"
        return f"{self.call.label()} {self.fault}"


def check_case(runner, situation, injected, directory):
    """Runs one case; returns a list of problems and a short summary of the outcome."""
    call, fault = injected.call, injected.fault
    situation.prepare(directory)
    before = {name: snapshot(directory, name) for name in ("key.pem", "cert.pem")}
    before_entries = entries(directory)
    trace = directory + ".trace"
    status, _, err = runner.run(directory, situation.settings, injected.strace(directory, trace))
    with open(trace) as text:
        traced = text.read()
    os.unlink(trace)
    # Some calls are not made the same number of times in every run (the C library's
    # mkostemp, for one, draws random bits again when a draw falls outside its range): a run
    # where the aimed call never came tested nothing and is no failure.
    if "(INJECTED)" not in traced and "killed by SIGKILL" not in traced:
        return None, "not reached: the call was made fewer times in this run"
    problems = []
    lines = err.splitlines(keepends=True)

    if fault == "KILL":
        # OpenSSL's own calls (its seeding, for one) do not come in the same number in every
        # run; the library's own must.
        if status != -9 and (call.own() or status != 0):
            problems.append(f"not killed (exit {status})")
        allowed = [line for line in lines
                   if line.startswith("vynsslinit: ") or line == FAILED_LINE + "\n"]
        if len(allowed) != len(lines) or len(lines) > 2:
            problems.append(f"standard error {err!r}")
    elif status == 0:
        if err:
            problems.append(f"succeeded but said {err!r}")
    elif status == 1:
        shape = (len(lines) == 1 and lines[0] == FAILED_LINE + "\n") or \
                (len(lines) == 2 and lines[0].startswith("vynsslinit: ") and
                 lines[0].endswith("\n") and lines[1] == FAILED_LINE + "\n")
        if not shape:
            problems.append(f"standard error {err!r}")
        elif call.own() and call.name != "writev" and \
                not lines[0].rstrip("\n").endswith(": " + STRERROR[fault]):
            problems.append(f"the line does not name the error: {lines[0]!r}")
    else:
        problems.append(f"exit status {status}, standard error {err!r}")
    if fault == "EINTR" and call.own() and status != 0:
        problems.append("an interrupted call of its own was not repeated")
    # A file that cannot be read or examined at all is no reason to replace anything.
    if injected.lasting_on:
        path = os.path.join(directory, injected.lasting_on)
        reports = [f"vynsslinit: cannot {verb} {path}: {STRERROR[fault]}\n"
                   for verb in ("read", "examine")]
        if status != 1 or not lines or lines[0] not in reports:
            problems.append(f"a lasting fault not reported as such: {err!r}")
        if before != {name: snapshot(directory, name) for name in ("key.pem", "cert.pem")}:
            problems.append("the pair was changed")
    problems += key_problems(directory)
    after = {name: snapshot(directory, name) for name in ("key.pem", "cert.pem")}
    old = all(after[name] == before[name] for name in after)
    new = (all(after[name] is not None and after[name] != before[name] for name in after)
           and pair_is_usable(directory))
    # The one window two file names leave: killed or failed between the two renames, the new
    # key stands beside the old certificate until the next run replaces both.
    between_renames = (call.name in ("rename", "renameat", "renameat2") and after["cert.pem"] == before["cert.pem"] and
                       after["key.pem"] is not None and after["key.pem"] != before["key.pem"])
    if situation.kept() and not old:
        problems.append("the kept pair changed")
    elif not (old or new or between_renames):
        problems.append("neither the old pair nor a complete new one")
    if status == 0 and not new and not (situation.kept() and old):
        problems.append("succeeded without a usable pair")
    if fault != "KILL":
        staged = {name for name in entries(directory) if is_staged(name)}
        if staged - before_entries:
            problems.append(f"left staged files {sorted(staged - before_entries)}")

    follow_status, _, follow_err = runner.run(directory, situation.settings)
    if follow_status != 0 or follow_err:
        problems.append(f"the follow-up run: exit {follow_status}, {follow_err!r}")
    remaining = entries(directory)
    if not {"key.pem", "cert.pem"} <= remaining or remaining - {"key.pem", "cert.pem", "lock"}:
        problems.append(f"after the follow-up run: {sorted(remaining)}")
    elif not pair_is_usable(directory):
        problems.append("no usable pair after the follow-up run")
    problems += key_problems(directory)
    outcome = "killed" if status == -9 else f"exit {status}"
    if lines and status != 0:
        outcome += ": " + lines[0].rstrip("\n")
    return problems, outcome


def sweep(runner, situation, work, jobs):
    traced = os.path.join(work, "traced")
    situation.prepare(traced)
    trace_file = os.path.join(work, "trace.txt")
    status, _, err = runner.run(traced, situation.settings,
                                ["-f", "-k", "-y", "-qq", "-o", trace_file])
    if status != 0:
        raise RuntimeError(f"the clean traced run failed: {err}")
    with open(trace_file) as text:
        calls = [call for call in parse_trace(text.read()) if call.in_library()]
    # A second clean run, without stack traces: a call it does not reach is not made the same
    # way every time, and a fault there could not be aimed.
    again = os.path.join(work, "again")
    situation.prepare(again)
    status, _, err = runner.run(again, situation.settings, ["-f", "-qq", "-o", trace_file])
    if status != 0:
        raise RuntimeError(f"the second clean traced run failed: {err}")
    with open(trace_file) as text:
        reached = {}
        for call in parse_trace(text.read()):
            reached[call.name] = call.index
    unstable = [call.label() for call in calls if call.index > reached.get(call.name, 0)]
    calls = [call for call in calls if call.index <= reached.get(call.name, 0)]
    results = []
    if unstable:
        results.append((None, f"{situation.name}: left out, not made in every run: "
                        + " ".join(unstable)))
    for problem in check_clean_trace(calls, traced):
        results.append((False, f"{situation.name}: clean trace: {problem}"))
    cases = []
    for call in calls:
        faults = ["KILL"]
        if call.name not in NEVER_FAILING:
            faults += ERRORS + (["EINTR"] if call.name in INTERRUPTIBLE else [])
        cases += [Fault(call, fault) for fault in faults]
    # Faults that last: a stored file whose every read fails, a leftover that can never be
    # examined. Retrying in the run itself (the second look under the lock) cannot hide them.
    lasting = []
    if situation.kept():
        lasting = [("read", name) for name in ("key.pem", "cert.pem")]
    lasting = [(Call(name, 0, "", []), file) for name, file in lasting]
    if situation.leftovers:
        indices = stat_indices(calls, traced, set(LEFTOVERS))
        for file in LEFTOVERS:
            if file not in indices:
                results.append((False, f"{situation.name}: the leftover {file} is never examined"))
        lasting = [(Call("newfstatat", index, "", []), file) for file, index in indices.items()]
    for call, file in lasting:
        cases.append(Fault(call, "EIO", lasting_on=file))

    def one(numbered):
        number, injected = numbered
        directory = os.path.join(work, f"case{number}")
        problems, outcome = check_case(runner, situation, injected, directory)
        shutil.rmtree(directory, ignore_errors=True)
        text = f"{situation.name}: {injected.label()}: "
        if problems is None:
            return None, text + outcome
        text += ("FAILED: " + "; ".join(problems) + f" ({outcome})") if problems \
            else f"ok ({outcome})"
        return not problems, text

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        results += list(pool.map(one, enumerate(cases)))
    return results


def strace_works():
    if shutil.which("strace") is None:
        return "strace is not installed"
    probe = subprocess.run([shutil.which("strace"), "-qq", "-o", "/dev/null", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if probe.returncode != 0:
        return "strace cannot trace here (ptrace not permitted?): " + \
            probe.stderr.decode(errors="replace").strip()
    return None


def main():
    arguments = parse_arguments()
    reason = arguments.skip or strace_works()
    if reason:
        print(f"skipped: {reason}")
        return 77
    results = []
    with tempfile.TemporaryDirectory(prefix="sslinit-faults.") as root:
        runner = Runner(arguments, root)
        expiring = make_template(runner, os.path.join(root, "expiring"),
                                 {"VYNSSLINIT_VALID_DAYS": "10", "VYNSSLINIT_RENEW_DAYS": "0"})
        good = make_template(runner, os.path.join(root, "good"), {})
        renew = {"VYNSSLINIT_RENEW_DAYS": "30"}
        situations = [
            Situation("first run", {}, None),
            Situation("renewal", renew, expiring),
            Situation("renewal with leftovers", renew, expiring, leftovers=True),
            Situation("kept pair", {}, good),
        ]
        for situation in situations:
            if arguments.only and arguments.only not in situation.name:
                continue
            work = os.path.join(root, situation.name.replace(" ", "-"))
            os.mkdir(work)
            # The pair's directory is made inside work: its parent must exist.
            # ok is None for a note that is no case.
            for ok, text in sweep(runner, situation, work, arguments.jobs):
                print(text, flush=True)
                results.append(ok)
    failed = results.count(False)
    passed = results.count(True)
    print(f"{failed + passed} cases, {passed} passed, {failed} failed")
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
