# Shared by the scripts in this folder: package installation and messages.
# shellcheck shell=bash

say() { printf '==> %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# Host packages for building and testing on the development machine.
QOR_HOST_PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev clang-format pkg-config
    libgtest-dev libgmock-dev libnss-wrapper libssl-dev openssl strace python3 locales
    faketime)
# Only for the benchmarks (the release preset): Google Benchmark, utfcpp (a peer of the UTF-8
# codec), the French and German word lists whose shuffled words are their real text, and
# hyperfine and valgrind, which time the whole tool and split its run (bench/tool_startup.sh)
# and count instructions on the host (bench/instruction_counts.py, which also needs the
# cross-build packages and fetches valgrind:armhf itself with apt-get download).
QOR_BENCH_PACKAGES=(libbenchmark-dev libutfcpp-dev wfrench wngerman hyperfine valgrind)
# Packages for making and checking the Debian packages.
QOR_PACKAGING_PACKAGES=(dpkg-dev lintian systemd groff-base file)
# Packages for the boot test (tests/boot): the container, the web server and the client in it.
QOR_BOOT_PACKAGES=(systemd systemd-container nginx-light curl openssl)
# Packages for the ARM machine boot test (tests/boot/armhf): the emulated machine, the root file
# system it boots, its disk image written and read back without a mount, and the network
# namespace qemu runs in.
QOR_BOOT_ARMHF_PACKAGES=(qemu-system-arm debootstrap e2fsprogs cpio gzip util-linux
    debian-archive-keyring openssl)
# Debian's own package checks in the package steps: hardening-check (devscripts), and as root
# piuparts with the chroot it starts from (mmdebstrap).
QOR_HARDENING_PACKAGES=(devscripts)
QOR_PIUPARTS_PACKAGES=(piuparts mmdebstrap debian-archive-keyring)
# Packages for the coverage report.
QOR_COVERAGE_PACKAGES=(gcovr)
# The second web server the boot test serves the pair with.
QOR_BOOT_PACKAGES+=(lighttpd lighttpd-mod-openssl)
# Packages for the 32-bit ARM cross-build and its emulated test run.
QOR_HOST_CROSS_PACKAGES=(g++-arm-linux-gnueabihf qemu-user)
QOR_TARGET_PACKAGES=(libc6:armhf libstdc++6:armhf libgtest-dev:armhf libgmock-dev:armhf
    libnss-wrapper:armhf libssl-dev:armhf libfaketime:armhf)

missing_packages() {
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            printf '%s\n' "$pkg"
    done
}

# Installs what is missing when run as root; otherwise names the packages and stops.
ensure_packages() {
    local needs_armhf=$1
    shift
    local missing
    mapfile -t missing < <(missing_packages "$@")
    [ "${#missing[@]}" -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        die "missing packages: ${missing[*]}
install them as root, for example:
  sudo dpkg --add-architecture armhf && sudo apt-get update && sudo apt-get install ${missing[*]}"
    fi
    say "installing: ${missing[*]}"
    if [ "$needs_armhf" = yes ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
        dpkg --add-architecture armhf
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    without_starting_services apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Runs a command while Debian's policy hook forbids maintainer scripts to start services: a
# web server installed for the boot test must not be left running on this machine. A policy
# already in place is left as it is.
without_starting_services() {
    local policy=/usr/sbin/policy-rc.d
    if [ -e "$policy" ]; then
        "$@"
        return
    fi
    printf '#!/bin/sh\n# Placed by scripts/lib.sh while it installs packages.\nexit 101\n' >"$policy"
    chmod 0755 "$policy"
    local status=0
    "$@" || status=$?
    rm -f "$policy"
    return "$status"
}

# The Debian mirror apt on this machine is set up with for its own release: the repository that
# serves the release's main component. Read from apt, so that no host name is written down.
debian_mirror() {
    local codename
    codename=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
    [ -n "$codename" ] || return 1
    apt-get indextargets --format '$(ORIGIN) $(CODENAME) $(COMPONENT) $(REPO_URI)' \
        'Created-By: Packages' |
        awk -v c="$codename" '$1 == "Debian" && $2 == c && $3 == "main" { print $4; exit }' |
        sed 's|/$||' | grep .
}

# Copies standard input to standard output without the mirror's address or host name, so that
# logs that are kept do not carry them.
hide_mirror() {
    local mirror host
    mirror=$(debian_mirror) || { cat; return; }
    host=$(sed -E 's|^[a-z]+://([^/:]+).*$|\1|' <<<"$mirror")
    sed -e "s|$mirror|<mirror>|g" -e "s|$host|<mirror>|g"
}
