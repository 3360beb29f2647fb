#!/usr/bin/env bash
# Checks the Debian packages that CPack made in a build tree: the architecture field, the file
# lists and modes, lintian, the units and the manual page; then runs the packaged tool
# end to end. For the host's architecture it runs in a scratch root made from the unpacked
# package, where the dynamic loader must find the library without LD_LIBRARY_PATH (as root;
# otherwise that run is skipped with a reason). For armhf it runs under qemu-arm.
# Usage: check_packages.sh BUILD_DIR
set -euo pipefail
[ "$#" -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

# shellcheck source=scripts/lib.sh
. "$source_dir/scripts/lib.sh"
fail() { echo "package check: $*" >&2; exit 1; }
say() { printf '==> package check: %s\n' "$*" >&2; }

version=$(sed -n 's/^project(qor VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
tool_deb=$(compgen -G "$build/pelrin_${version}_*.deb") || fail "no pelrin package in $build"
dev_deb=$(compgen -G "$build/libqor-dev_${version}_*.deb") || fail "no libqor-dev package"
arch=$(dpkg-deb -f "$tool_deb" Architecture)
[ "$(dpkg-deb -f "$dev_deb" Architecture)" = "$arch" ] || fail "the packages differ in architecture"
triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
say "$arch packages of version $version"
for deb in "$tool_deb" "$dev_deb"; do
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb: wrong version"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "mode path" of every entry, directories included, as dpkg-deb lists them.
listing() { dpkg-deb -c "$1" | awk '{ sub(/^\.\//, "", $6); print $1, $6 }' | sort; }

# The expected list: the fixed entries of the package's list file, with the architecture's
# library directory filled in, plus (for the development package) every installed header.
expected() {
    sed "s|@TRIPLET@|$triplet|g" "$here/$1.contents"
    if [ "$1" = libqor-dev ]; then
        (cd "$source_dir" && find qor -type d | sed 's|^|drwxr-xr-x usr/include/|; s|$|/|')
        (cd "$source_dir" && find qor -name '*.h' ! -path "$(cat "$here/test-only-headers")" |
            sed 's|^|-rw-r--r-- usr/include/|')
    fi
}

for package in pelrin libqor-dev; do
    deb=$tool_deb
    [ "$package" = libqor-dev ] && deb=$dev_deb
    expected "$package" | sort >"$work/$package.expected"
    listing "$deb" >"$work/$package.actual"
    diff -u "$work/$package.expected" "$work/$package.actual" >&2 ||
        fail "$package: the file list or modes differ from $here/$package.contents"
done
say "file lists and modes as expected"

dpkg-deb -f "$tool_deb" Depends | grep -q 'libc6' || fail "pelrin: no dependencies from its libraries"
dpkg-deb -f "$tool_deb" Depends | grep -q 'libssl3' || fail "pelrin: the library's libssl3 is missing"

lintian_args=(--no-cfg --fail-on error)
[ "$(id -u)" -eq 0 ] && lintian_args+=(--allow-root)
lintian "${lintian_args[@]}" "$tool_deb" "$dev_deb" >&2 || fail "lintian reported errors"
say "lintian: no errors"
# Every tag lintian finds at every level, pedantic ones included, is mended but these, which
# are kept on purpose (the README gives the reason of each).
kept_lintian_tags=(
    # The library is the tool's own companion, loaded by its bare name; one package keeps the
    # two in step.
    package-name-doesnt-match-sonames
    # Built with _FORTIFY_SOURCE (checked below), but no call has a size the compiler knows.
    hardening-no-fortify-functions
    # The unit runs before the web server's unit; there is no init script to order it so.
    package-supports-alternative-init-but-no-init.d-script
    # No development package ships the library's header: it is loaded at run time, not linked.
    symbols-file-missing-build-depends-package-field
)
lintian "${lintian_args[@]}" -EvIL +pedantic "$tool_deb" "$dev_deb" >"$work/lintian.txt" 2>&1 ||
    { cat "$work/lintian.txt" >&2; fail "lintian -EvIL +pedantic failed"; }
unexpected=$(grep -E '^[EWIPX]: ' "$work/lintian.txt" |
    grep -v -w -F -f <(printf '%s\n' "${kept_lintian_tags[@]}") || true)
[ -z "$unexpected" ] || fail "lintian -EvIL +pedantic found: $unexpected"
say "lintian -EvIL +pedantic: only the tags kept on purpose"

unpacked=$work/unpacked
dpkg -x "$tool_deb" "$unpacked"
tool=$unpacked/usr/bin/pelrin
library=$unpacked/usr/lib/$triplet/libvynsslinit.so.13

# Hardening: the flags dpkg-buildflags gives with every feature on, as hardening-check finds
# them in both packages' binaries. Two of its checks cannot see the flags here, so the build's
# own record stands in for them: no fortifiable call has a size the compiler knows, and
# bookworm's C start files carry no control-flow property, so the linker drops it from every
# binary (Debian's own as well).
dpkg-deb -x "$dev_deb" "$work/dev"
hardening-check --nofortify --nocfprotection "$tool" "$library" >"$work/hardening.txt" 2>&1 ||
    { cat "$work/hardening.txt" >&2; fail "hardening-check failed"; }
static_objects=$work/static-objects
mkdir -p "$static_objects"
(cd "$static_objects" && ar x "$work/dev/usr/lib/$triplet/libqor.a")
required_flags=(-D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection
    -Wl,-z,relro -Wl,-z,now)
[ "$arch" = amd64 ] && required_flags+=(-fcf-protection)
python3 - "$build/compile_commands.json" "$build/build.ninja" "${required_flags[@]}" <<'PY' ||
import json, re, sys
commands, ninja, flags = sys.argv[1], sys.argv[2], sys.argv[3:]
compiled = [e["command"] for e in json.load(open(commands))
            if re.search(r"/(qor|pelrin|vynsslinit)/[^/]*\.cpp$", e["file"])]
linked = re.findall(r"^  LINK_FLAGS = (.*)$", open(ninja).read(), re.M)
missing = {f for f in flags if f.startswith("-Wl,") and not all(f in l for l in linked)}
missing |= {f for f in flags if not f.startswith("-Wl,") and not all(f in c for c in compiled)}
if not compiled or not linked or missing:
    sys.exit("not every compile or link of the packaged code has: " + " ".join(sorted(missing)))
PY
    fail "the packaged code is not built with Debian's hardening flags"
if [ "$arch" = amd64 ]; then
    for object in "$static_objects"/*.o; do
        readelf -n "$object" | grep -q 'x86 feature: IBT, SHSTK' ||
            fail "$(basename "$object") in libqor.a has no control-flow protection"
    done
fi
say "hardening: $(grep -c ': yes' "$work/hardening.txt") checks passed in the tool and the library"

# The unit, against the unpacked tree (its executable and manual page must be there too).
units=$work/units
mkdir -p "$units/usr/lib/systemd/system"
cp -a "$unpacked/." "$units/"
cp -P /lib/systemd/system/*.target /lib/systemd/system/*.slice "$units/usr/lib/systemd/system/"
# pelrin-reload.service runs systemctl, which systemd's own package provides.
install -D -m 0755 /bin/systemctl "$units/bin/systemctl"
# Every unit the package ships: the service that runs at boot, the renewal check and its timer,
# the watch on the certificate and the reload it starts.
package_units=(pelrin.service pelrin-renew.service pelrin-renew.timer pelrin-reload.path
    pelrin-reload.service)
for unit in "${package_units[@]}"; do
    [ -f "$units/usr/lib/systemd/system/$unit" ] || fail "the package has no $unit"
    MANPATH=$units/usr/share/man systemd-analyze verify --root="$units" \
        "$units/usr/lib/systemd/system/$unit" >&2 || fail "systemd-analyze verify failed for $unit"
done
say "units verified: ${package_units[*]}"
# The sandbox of each service as systemd rates it, 0 (closed) to 10 (open): "SAFE" is 1.0 and
# below. pelrin.service's rating is also recorded in the build tree.
rate_service() {
    local unit=$1 rating exposure
    rating=$(systemd-analyze security --offline=yes --root="$units" \
        "$units/usr/lib/systemd/system/$unit" 2>&1) || fail "systemd-analyze security failed for $unit"
    exposure=$(sed -n "s/^.*Overall exposure level for ${unit//./\\.}: \\([0-9.]*\\) .*\$/\\1/p" <<<"$rating")
    [ -n "$exposure" ] || fail "no exposure level for $unit in: $rating"
    awk -v e="$exposure" 'BEGIN { exit !(e <= 1.0) }' ||
        fail "the sandbox of $unit rates $exposure, above 1.0: $rating"
    say "$unit: sandbox exposure $exposure (at most 1.0)"
    printf '%s\n' "$exposure"
}
for unit in "${package_units[@]}"; do
    case $unit in
    pelrin.service) rate_service "$unit" >"$build/pelrin-service-exposure.txt" ;;
    *.service) rate_service "$unit" >/dev/null ;;
    esac
done

# The loader's cache is the trigger's work, once per dpkg run, not each maintainer script's.
dpkg-deb -e "$tool_deb" "$work/control"
for script in preinst postinst prerm postrm; do
    [ ! -f "$work/control/$script" ] || ! grep -q ldconfig "$work/control/$script" ||
        fail "the $script calls ldconfig, which the trigger does"
done
warnings=$(groff -ww -z -man <(gzip -dc "$unpacked/usr/share/man/man1/pelrin.1.gz") 2>&1)
[ -z "$warnings" ] || fail "the manual page has warnings: $warnings"
say "manual page renders without warnings"

expect_pair_made_and_kept() {
    local state=$1 run=$2
    local key=$state/key.pem cert=$state/cert.pem
    "$run" || fail "first run failed"
    [ -f "$key" ] && [ -f "$cert" ] || fail "the first run made no key and certificate"
    [ "$(stat -c %a "$key")" = 600 ] || fail "the key's mode is $(stat -c %a "$key")"
    local before
    before=$(stat -c '%Y %s' "$key" "$cert"; sha256sum "$key" "$cert")
    "$run" || fail "second run failed"
    [ "$before" = "$(stat -c '%Y %s' "$key" "$cert"; sha256sum "$key" "$cert")" ] ||
        fail "the second run changed the pair"
}

# Runs the tool and insists on the quiet success of a good run.
run_quietly() {
    local status=0
    "$@" >"$work/stdout" 2>"$work/stderr" || status=$?
    [ "$status" -eq 0 ] || { cat "$work/stderr" >&2; echo "status $status" >&2; return 1; }
    [ ! -s "$work/stdout" ] && [ ! -s "$work/stderr" ] || {
        cat "$work/stdout" "$work/stderr" >&2
        return 1
    }
}

# piuparts on a minbase chroot with systemd (without it, systemd's own leftovers would count
# as the package's): installation and purge with nothing left behind, then an upgrade from the
# previous commit's package. That package has the same version, so it is built from the
# previous commit as it was and only its version field is set to $version~prev, which sorts
# below. The chroot and the previous package are kept under build/cache between runs.
piuparts_check() {
    local mirror suite cache base previous
    mirror=$(debian_mirror) || fail "no Debian mirror for this release in apt's sources"
    suite=$(. /etc/os-release && printf '%s' "$VERSION_CODENAME")
    cache=$source_dir/build/cache/piuparts
    local base_packages=systemd,libssl3
    base=$cache/$suite-minbase-${base_packages//,/-}
    mkdir -p "$cache"
    if [ ! -f "$base/.complete" ]; then
        say "piuparts: making the $suite minbase chroot with $base_packages"
        rm -rf "$base"
        # apt's sources are left out of the chroot: piuparts writes its own for each run.
        mmdebstrap --quiet --variant=minbase --include="$base_packages" \
            --customize-hook='rm -f "$1/etc/apt/sources.list"' \
            "$suite" "$base" "$mirror" >"$work/mmdebstrap.log" 2>&1 ||
            { hide_mirror <"$work/mmdebstrap.log" >&2; fail "mmdebstrap failed"; }
        touch "$base/.complete"
    fi
    local repo=$work/previous-repo args=()
    if previous=$(git -C "$source_dir" rev-parse --verify --quiet 'HEAD^' 2>/dev/null); then
        mkdir -p "$repo"
        previous_package "$previous" "$cache" "$repo"
        (cd "$repo" && dpkg-scanpackages --multiversion . >Packages 2>/dev/null)
        args+=(--bindmount="$repo" --extra-repo="deb [trusted=yes] file://$repo ./")
    else
        say "SKIPPED the upgrade test: no previous commit in $source_dir"
        args+=(--no-upgrade-test)
    fi
    say "piuparts: install, purge and upgrade from ${previous:-nothing}"
    piuparts --existing-chroot="$base" --distribution="$suite" --mirror="$mirror main" \
        --no-eatmydata "${args[@]}" "$tool_deb" >"$work/piuparts.log" 2>&1 ||
        { hide_mirror <"$work/piuparts.log" | tail -60 >&2; fail "piuparts failed"; }
    hide_mirror <"$work/piuparts.log" >"$build/piuparts.log"
    grep -q 'PASS: Installation and purging test' "$work/piuparts.log" ||
        fail "piuparts ran no installation and purge test"
    [ -z "$previous" ] || grep -q 'PASS: Installation, upgrade and purging tests' \
        "$work/piuparts.log" || fail "piuparts ran no upgrade test"
    say "piuparts passed, its log in $build/piuparts.log"
}

# Builds the package of commit $1 (once, kept in $2) and puts it into $3 as version $version~prev.
previous_package() {
    local commit=$1 cache=$2 repo=$3
    local kept=$cache/pelrin-$commit.deb
    if [ ! -f "$kept" ]; then
        say "piuparts: building the package of the previous commit ${commit:0:12}"
        local tree=$work/previous
        mkdir -p "$tree"
        git -C "$source_dir" archive "$commit" | tar -x -C "$tree"
        (cd "$tree" && cmake --workflow --preset package) >"$work/previous-build.log" 2>&1 ||
            { tail -40 "$work/previous-build.log" >&2; fail "the previous package failed"; }
        local deb unpacked=$work/previous-deb
        deb=$(compgen -G "$tree/build/package/pelrin_*.deb") || fail "no previous pelrin package"
        dpkg-deb -R "$deb" "$unpacked"
        sed -i "s/^Version: .*/Version: $version~prev/" "$unpacked/DEBIAN/control"
        dpkg-deb --build --root-owner-group "$unpacked" "$kept.part" >/dev/null
        mv "$kept.part" "$kept"
    fi
    cp "$kept" "$repo/"
}

host_arch=$(dpkg --print-architecture)
if [ "$arch" = "$host_arch" ]; then
    [ "$(id -u)" -eq 0 ] || { say "SKIPPED the installed run: chroot needs root"; exit 0; }
    # A scratch root: the unpacked package, the libraries its binaries need, the loader's
    # configuration and cache, and a user database with the account.
    root=$work/root
    mkdir -p "$root/usr/lib" "$root/usr/lib64" "$root/etc" "$root/var/lib"
    ln -s usr/lib "$root/lib"
    ln -s usr/lib64 "$root/lib64"
    cp -a "$unpacked/." "$root/"
    for binary in "$tool" "$library"; do ldd "$binary"; done |
        awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// && $2 ~ /^\(/ { print $1 }' |
        sort -u | while read -r lib; do
        real=$(readlink -f "$lib")
        mkdir -p "$root$(dirname "$lib")"
        cp -L "$real" "$root$lib"
    done
    cp -a /etc/ld.so.conf /etc/ld.so.conf.d "$root/etc/"
    ldconfig -r "$root"
    # The account as the package makes it: its own sysusers.d entry, applied to the root.
    systemd-sysusers --root="$root" "$root/usr/lib/sysusers.d/pelrin.conf" >&2 ||
        fail "systemd-sysusers could not apply the package's entry"
    IFS=: read -r _ _ uid gid _ home _ < <(grep '^webserv:' "$root/etc/passwd") ||
        fail "the package's sysusers.d entry made no webserv account"
    [ "$home" = /var/lib/pelrin ] || fail "webserv's home is $home, not /var/lib/pelrin"
    state=$root/var/lib/pelrin
    install -d -m 0700 -o "$uid" -g "$gid" "$state"
    chroot_program=$(command -v chroot) || fail "chroot not found"
    # As the unit runs it, and as an administrator would by hand: with no setting at all.
    installed_run() {
        run_quietly env -i VYNSSLINIT_DIR=/var/lib/pelrin \
            "$chroot_program" --userspec="$uid:$gid" "$root" /usr/bin/pelrin
    }
    hand_run() {
        run_quietly env -i "$chroot_program" --userspec="$uid:$gid" "$root" /usr/bin/pelrin
    }
    pair() { stat -c '%i %Y %s' "$state/key.pem" "$state/cert.pem"; sha256sum "$state"/*.pem; }
    hand_run || fail "the run by hand as webserv failed"
    made=$(pair) || fail "the run by hand made no pair in /var/lib/pelrin"
    installed_run || fail "the unit's run after the run by hand failed"
    [ "$made" = "$(pair)" ] || fail "the unit's run did not keep the pair made by hand"
    hand_run || fail "the second run by hand as webserv failed"
    [ "$made" = "$(pair)" ] || fail "the run by hand did not keep the service's pair"
    [ "$(find "$state" -mindepth 1 -type d)" = "" ] || fail "a directory appeared in $state"
    say "by hand, as the account the package made, the tool makes and keeps the service's pair"
    rm "$state/key.pem" "$state/cert.pem"
    expect_pair_made_and_kept "$root/var/lib/pelrin" installed_run
    say "the installed tool found its library unasked, made the pair and kept it"
    piuparts_check
else
    [ "$arch" = armhf ] || fail "no check for packages of architecture $arch"
    file -L "$tool" | grep -q 'ARM' || fail "the tool is not an ARM binary: $(file -L "$tool")"
    file -L "$library" | grep -q 'ARM' || fail "the library is not an ARM binary"
    readelf -h "$tool" | grep -q 'Machine: *ARM' || fail "readelf: the tool is not for ARM"
    nss_wrapper=/usr/lib/$triplet/libnss_wrapper.so
    [ -f "$nss_wrapper" ] || fail "missing $nss_wrapper (libnss-wrapper:$arch)"
    printf 'webserv:x:%s:%s:Web server:%s:/bin/false\n' "$(id -u)" "$(id -g)" "$work" \
        >"$work/passwd"
    printf 'webserv:x:%s:\n' "$(id -g)" >"$work/group"
    state=$work/state
    emulated_run() {
        run_quietly env -i "$(command -v qemu-arm)" -L / \
            -E LD_LIBRARY_PATH="$unpacked/usr/lib/$triplet:/usr/lib/$triplet" \
            -E LD_PRELOAD="$nss_wrapper" -E NSS_WRAPPER_PASSWD="$work/passwd" \
            -E NSS_WRAPPER_GROUP="$work/group" -E VYNSSLINIT_DIR="$state" "$tool"
    }
    expect_pair_made_and_kept "$state" emulated_run
    say "the $arch tool ran under qemu-arm, made the pair and kept it"
fi
