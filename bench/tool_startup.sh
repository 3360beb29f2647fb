#!/usr/bin/env bash
# Times the whole pelrin process with hyperfine, pinned to one core and warmed up: a run that
# keeps a usable pair, a first run (a new P-256 key and certificate), a renewal, and the same
# check of the kept pair done with the openssl command line; beside them the floor that no run
# can go below (bench/ProcessFloor.cpp): starting a C++ process, the same under nss_wrapper,
# one that loads libcrypto and reads the system's OpenSSL configuration, and one that then
# reads the kept certificate too. pelrin runs as the simulated account webserv (nss_wrapper)
# with the project's libvynsslinit and VYNSSLINIT_DIR in a fresh temporary directory.
#
# Uses the release build and builds nothing:
#   cmake --preset release && cmake --build --preset release
#   bench/tool_startup.sh [core]          (default core 8)
# PELRIN_BUILD_DIR=<dir> times the tool and library of another release build tree instead
# (the floor stays this tree's).
# With PELRIN_PHASES=<file> it also records one kept-pair run with callgrind into <file> (and
# <file>.1, ...) and prints its instructions per phase; bench/tool_phases.py <file> <file2>
# then sets two such runs side by side.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/lib.sh
. "$here/../scripts/lib.sh"
cd "$here/.."

core=${1:-8}
build=${PELRIN_BUILD_DIR:-build/release}
pelrin=$build/pelrin
library_dir=$build/vynsslinit/lib
floor=build/release/bench/process_floor
for file in "$pelrin" "$library_dir/libvynsslinit.so.13" "$floor"; do
    [ -x "$file" ] || [ -f "$file" ] || die "$file is missing; build it first:
  cmake --preset release && cmake --build --preset release"
done
for tool in hyperfine openssl taskset; do
    command -v "$tool" >/dev/null || die "$tool is missing; scripts/test release installs it"
done
nss_wrapper=$(find /usr/lib /usr/lib64 -name libnss_wrapper.so -path "*$(gcc -dumpmachine)*" \
    2>/dev/null | head -n 1)
[ -n "$nss_wrapper" ] || die "libnss_wrapper.so not found; install libnss-wrapper"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home=$work/home
mkdir "$home"
printf 'webserv:x:%s:%s:Web server:%s:/bin/false\n' "$(id -u)" "$(id -g)" "$home" \
    >"$work/passwd"
printf 'webserv:x:%s:\n' "$(id -g)" >"$work/group"
export NSS_WRAPPER_PASSWD=$work/passwd NSS_WRAPPER_GROUP=$work/group
kept=$work/kept
first=$work/first
renewed=$work/renewed

# Runs pelrin as webserv with the library's directory set to $1; the words after it (more
# variables, or a program that runs pelrin) go in front of pelrin.
as_webserv() {
    local directory=$1
    shift
    env LD_PRELOAD="$nss_wrapper" LD_LIBRARY_PATH="$library_dir" VYNSSLINIT_DIR="$directory" \
        "$@" "$pelrin"
}

mkdir "$kept" "$renewed"
as_webserv "$kept" || die "pelrin could not make the pair to keep"
# The kept pair's bytes, to see that every timed run kept it.
fingerprint() { cat "$kept/key.pem" "$kept/cert.pem" | sha256sum; }
made=$(fingerprint)
as_webserv "$kept" || die "pelrin failed on the pair to keep"
[ "$(fingerprint)" = "$made" ] || die "pelrin did not keep the pair"
as_webserv "$renewed" || die "pelrin could not make the pair to renew"
# A pair that is due: valid for 10 days, inside the default margin of 30. A margin longer than
# the validity is refused, so the renewal starts each run from a copy of it.
due=$work/due
mkdir "$due"
as_webserv "$due" VYNSSLINIT_VALID_DAYS=10 VYNSSLINIT_RENEW_DAYS=0 ||
    die "pelrin could not make the pair that is due"

# The renewal margin of the library's default settings, in seconds.
margin=$((30 * 24 * 60 * 60))
# The openssl command line's form of the kept-pair check: the certificate is valid for the
# margin, and the public key in it is the one the private key gives.
cat >"$work/openssl_check.sh" <<EOF
cd "$kept" || exit 1
certificate=\$(openssl x509 -in cert.pem -noout -checkend $margin -pubkey) || exit 1
key=\$(openssl pkey -in key.pem -pubout) || exit 1
[ "\$certificate" = "\$key
Certificate will not expire" ]
EOF
sh "$work/openssl_check.sh" || die "the openssl check refused the kept pair"

# hyperfine's own processes run on the same core, so every measured process starts there.
# The renewal starts each time from the pair that is due, which it replaces; the first run
# starts each time without the directory.
taskset -c "$core" hyperfine --warmup 10 --runs 100 --style basic --export-json \
    "$work/runs.json" -N \
    --command-name "process start (C++, nothing loaded)" "$floor" \
    --command-name "process start under nss_wrapper" "env LD_PRELOAD=$nss_wrapper $floor" \
    --command-name "process start + libcrypto + OpenSSL configuration" "$floor crypto" \
    --command-name "the same + reading the certificate" "$floor certificate $kept/cert.pem" \
    --command-name "pelrin: kept pair" \
    "env LD_PRELOAD=$nss_wrapper LD_LIBRARY_PATH=$library_dir VYNSSLINIT_DIR=$kept $pelrin" \
    --command-name "openssl x509 -checkend alone" \
    "openssl x509 -in $kept/cert.pem -noout -checkend $margin" \
    --command-name "openssl check (x509 -checkend -pubkey, pkey -pubout)" \
    "sh $work/openssl_check.sh" >&2
taskset -c "$core" hyperfine --warmup 10 --runs 100 --style basic --export-json \
    "$work/first.json" -N --prepare "rm -rf $first" \
    --command-name "pelrin: first run (P-256)" \
    "env LD_PRELOAD=$nss_wrapper LD_LIBRARY_PATH=$library_dir VYNSSLINIT_DIR=$first $pelrin" >&2
taskset -c "$core" hyperfine --warmup 10 --runs 100 --style basic --export-json \
    "$work/renewed.json" -N --prepare "cp -p $due/key.pem $due/cert.pem $renewed/" \
    --command-name "pelrin: renewal (P-256)" \
    "env LD_PRELOAD=$nss_wrapper LD_LIBRARY_PATH=$library_dir VYNSSLINIT_DIR=$renewed $pelrin" >&2
[ "$(fingerprint)" = "$made" ] || die "a timed run replaced the pair it should have kept"
# Medians, and each case's share of the openssl check's time.
python3 - "$work/runs.json" "$work/first.json" "$work/renewed.json" <<'EOF'
import json
import sys

results = []
for path in sys.argv[1:]:
    with open(path) as file:
        results += json.load(file)["results"]
medians = {result["command"]: result["median"] * 1000 for result in results}
check = next(value for name, value in medians.items() if name.startswith("openssl check"))
print("| case | median ms | / openssl check |")
print("|---|---|---|")
for name, value in medians.items():
    print(f"| {name} | {value:.2f} | {value / check:.3f} |")
EOF

if [ -n "${PELRIN_PHASES:-}" ]; then
    command -v valgrind >/dev/null || die "valgrind is missing; scripts/test release installs it"
    rm -f "$PELRIN_PHASES" "$PELRIN_PHASES".*
    # shellcheck disable=SC2046 # one word per option
    as_webserv "$kept" valgrind --quiet --tool=callgrind --callgrind-out-file="$PELRIN_PHASES" \
        $(python3 "$here/tool_phases.py" --options)
    python3 "$here/tool_phases.py" "$PELRIN_PHASES"
fi
