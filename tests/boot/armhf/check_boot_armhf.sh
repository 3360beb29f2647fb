#!/usr/bin/env bash
# Boots the armhf package on an emulated ARMv7 machine with systemd and watches it do its job:
# qemu-system-arm (-M virt, a Cortex-A15, TCG, 2 CPUs, 1 GiB, no network card) in a network
# namespace of its own, Debian's armhf LPAE kernel and a busybox initramfs, and a root file
# system that debootstrap made for armhf from the Debian mirror apt is set up with. The disk
# image is written with mkfs.ext4 -d and read back with debugfs: nothing is mounted on this
# machine, no kernel setting is changed, and no ARM program runs here.
#
# Set-up boots run a script in place of systemd (init=): the first finishes debootstrap's
# second stage; the image after it is kept under build/cache, keyed by the suite, the package
# list, the kernel and the set-up scripts, so that the next run only boots. The second installs
# the package with dpkg -i while systemd does not run, as an image builder would, and takes
# the README's steps for nginx. Then each case boots its own copy of the installed image, with
# the boot test's probe after nginx: it fetches the page with curl trusting only the made
# certificate and powers the machine off.
#
# Cases: the first boot makes the pair, which nginx serves; the second keeps it; an expired
# certificate is renewed; a garbage key is replaced; a directory in place of the key fails the
# unit with its lines in the journal; two copies of one image make different keys and serials.
# With the clock at 1970 (no battery-backed clock), a boot keeps a good pair, and a first boot
# makes a pair valid at the real time, from the library's floor; the renewal timer's check,
# started in the running machine, renews a pair that is due and nginx serves it unrestarted.
# Usage: check_boot_armhf.sh BUILD_DIR    (the build tree of the armhf package)
set -euo pipefail
[ "$#" -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../../.." && pwd)
# shellcheck source=scripts/lib.sh
. "$source_dir/scripts/lib.sh"
# shellcheck source=tests/boot/cases.sh
. "$here/../cases.sh"

say() { printf '==> boot-armhf: %s\n' "$*" >&2; }
fail() { echo "boot-armhf: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { say "SKIPPED: debootstrap and the disk image need root"; exit 0; }
deb=$(compgen -G "$build/pelrin_*_armhf.deb") || fail "no armhf pelrin package in $build"
for program in qemu-system-arm debootstrap mkfs.ext4 debugfs unshare cpio gzip openssl \
    apt-get apt-cache timeout; do
    command -v "$program" >/dev/null || fail "$program is missing"
done
# A container without the right to make namespaces cannot keep qemu off the network.
unshare --net -- true 2>/dev/null || {
    say "SKIPPED: no network namespace can be made here (unshare --net), which qemu runs in"
    exit 0
}
dpkg --print-foreign-architectures | grep -qx armhf ||
    fail "armhf is not an architecture of dpkg (dpkg --add-architecture armhf && apt-get update)"

suite=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
[ -n "$suite" ] || fail "no release code name in /etc/os-release"
mirror=$(debian_mirror) || fail "no Debian mirror for $suite in apt's sources"
guest_packages=systemd-sysv,libssl3,nginx-light,curl
# The modules a virtio disk with ext4 needs, each after those it depends on.
disk_modules=(virtio_mmio virtio_blk crc16 mbcache jbd2 crc32c_generic ext4)
port=8443
setup_seconds=1500
boot_seconds=240
cache=$source_dir/build/cache/boot-armhf
logs=$build/boot-armhf
rm -rf "$logs"
mkdir -p "$logs" "$cache"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# --- The kernel and the initramfs ------------------------------------------------------------
# The kernel package the LPAE flavour's meta-package points to now.
kernel_package=$(apt-cache depends linux-image-armmp-lpae:armhf 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ :]*\).*$/\1/p' | head -n 1)
[ -n "$kernel_package" ] || fail "apt knows no linux-image-armmp-lpae:armhf (apt-get update?)"
kernel_version=${kernel_package#linux-image-}
kernel_dir=$cache/kernel-$kernel_version-$(cat "$here/initramfs-init" | sha256sum | cut -c1-12)

download() {
    local into=$1
    shift
    mkdir -p "$into"
    # apt fetches as its own account where it can write.
    chown _apt "$into" 2>/dev/null || true
    (cd "$into" && apt-get download -q "$@") >"$work/download.log" 2>&1 ||
        { hide_mirror <"$work/download.log" >&2; fail "apt-get download $* failed"; }
}

prepare_kernel() {
    say "fetching $kernel_package:armhf and busybox-static:armhf"
    local fetched=$work/fetched unpacked=$work/unpacked initramfs=$work/initramfs
    download "$fetched" "$kernel_package:armhf" busybox-static:armhf
    mkdir -p "$unpacked" "$initramfs"/{bin,dev,proc,sys,newroot,lib/modules}
    for package in "$fetched"/*.deb; do dpkg-deb -x "$package" "$unpacked"; done
    cp "$unpacked/bin/busybox" "$initramfs/bin/busybox"
    ln -s busybox "$initramfs/bin/sh"
    local module file
    for module in "${disk_modules[@]}"; do
        file=$(find "$unpacked/lib/modules/$kernel_version" -name "$module.ko") &&
            [ -n "$file" ] || fail "the kernel has no module $module"
        cp "$file" "$initramfs/lib/modules/"
        printf '%s\n' "$module" >>"$initramfs/modules"
    done
    install -m 0755 "$here/initramfs-init" "$initramfs/init"
    rm -rf "$kernel_dir.part"
    mkdir -p "$kernel_dir.part"
    cp "$unpacked/boot/vmlinuz-$kernel_version" "$kernel_dir.part/vmlinuz"
    (cd "$initramfs" && find . | cpio --quiet -o -H newc -R 0:0 | gzip -9n) \
        >"$kernel_dir.part/initrd.img"
    rm -rf "$kernel_dir"
    mv "$kernel_dir.part" "$kernel_dir"
}
[ -f "$kernel_dir/initrd.img" ] || prepare_kernel

# --- The emulated machine --------------------------------------------------------------------
# Boots IMAGE until the machine powers itself off or TIMEOUT seconds pass; the console goes to
# $logs/NAME.console. Further arguments: the clock's start (-rtc base=), the kernel's extra
# arguments, then extra disks (images, as vdb and so on).
machine() {
    local name=$1 image=$2 timeout=$3 rtc=$4 append=$5
    shift 5
    local disks=(-drive "if=none,format=raw,file=$image,id=disk0"
        -device virtio-blk-device,drive=disk0) index=1 extra
    for extra in "$@"; do
        disks+=(-drive "if=none,format=raw,file=$extra,id=disk$index"
            -device "virtio-blk-device,drive=disk$index")
        index=$((index + 1))
    done
    local started status=0
    started=$(date +%s.%N)
    timeout --kill-after=15 "$timeout" unshare --net -- \
        qemu-system-arm -M virt -cpu cortex-a15 -accel tcg,thread=multi -smp 2 -m 1024 \
        -nic none -no-reboot -display none -monitor none -serial "file:$logs/$name.console" \
        -rtc "base=$rtc" -kernel "$kernel_dir/vmlinuz" -initrd "$kernel_dir/initrd.img" \
        -append "console=ttyAMA0 panic=-1 $append" "${disks[@]}" \
        </dev/null >"$logs/$name.qemu" 2>&1 || status=$?
    say "$name: $(awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f s", e - s }')"
    # debugfs does not replay the journal: after a machine that did not shut down cleanly,
    # e2fsck does (0 and 1 mean clean and mended).
    local checked=0
    e2fsck -p "$image" >"$logs/$name.e2fsck" 2>&1 || checked=$?
    [ "$checked" -le 1 ] || fail "e2fsck found errors in $image after $name (status $checked)"
    return "$status"
}

# Reading the disk image back, without a mount.
image_cat() { debugfs -R "cat $2" "$1" 2>/dev/null; }
image_has() { debugfs -R "stat $2" "$1" 2>/dev/null | grep -q '^Inode:'; }
image_lacks() { ! image_has "$@"; }
# "inode mode uid" of a path in the image.
image_stat() {
    debugfs -R "stat $2" "$1" 2>/dev/null |
        awk '/^Inode:/ { inode = $2; mode = $6 } /^User:/ { user = $2 }
             END { if (inode != "") print inode, mode, user }'
}
# Runs debugfs commands (standard input) on an image, writing.
image_edit() { debugfs -w -f - "$1" >"$work/debugfs.log" 2>&1; }

# --- The root file system, after debootstrap's second stage ----------------------------------
# The image holds guest-stage, which later set-up boots run, so its text is part of the key.
cache_key=$( (printf '%s\n' "$suite" "$guest_packages" "$kernel_version"
    cat "$here/guest-stage") | sha256sum | cut -c1-16)
base_image=$cache/rootfs-$suite-armhf-$cache_key.img

make_base_image() {
    local tree=$work/rootfs image=$work/rootfs.img
    say "debootstrap (first stage) of $suite for armhf with $guest_packages"
    debootstrap --foreign --arch=armhf --variant=minbase --include="$guest_packages" \
        "$suite" "$tree" "$mirror" >"$work/debootstrap.log" 2>&1 ||
        { hide_mirror <"$work/debootstrap.log" | tail -30 >&2; fail "debootstrap failed"; }
    # In a container debootstrap links proc to the host's; the machine mounts its own.
    if [ -L "$tree/proc" ]; then
        rm "$tree/proc"
        mkdir -m 0555 "$tree/proc"
    fi
    install -D -m 0755 "$here/guest-stage" "$tree/usr/local/sbin/guest-stage"
    # Room for the packages being unpacked beside their archives; the file stays sparse.
    rm -f "$image"
    truncate -s 3G "$image"
    mkfs.ext4 -q -F -L root -d "$tree" "$image" || fail "mkfs.ext4 -d failed"
    rm -rf "$tree"
    say "debootstrap's second stage in the emulated machine (a few minutes)"
    machine second-stage "$image" "$setup_seconds" utc \
        "init=/usr/local/sbin/guest-stage boot_stage=second-stage" ||
        fail "the second stage did not end (status $?, see $logs/second-stage.console)"
    image_cat "$image" /var/lib/guest-stage/second-stage.log | hide_mirror \
        >"$logs/second-stage.log"
    [ "$(image_cat "$image" /var/lib/guest-stage/second-stage.status)" = 0 ] ||
        { tail -30 "$logs/second-stage.log" >&2; fail "debootstrap's second stage failed"; }
    rm -f "$cache"/rootfs-"$suite"-armhf-*.img
    mv "$image" "$base_image"
}
if [ -f "$base_image" ]; then
    say "the root file system after the second stage, from the cache"
else
    make_base_image
fi

# --- The package installed as an image builder would -----------------------------------------
payload=$work/payload
mkdir -p "$payload"
cp "$deb" "$payload/pelrin.deb"
cp "$here/guest-setup" "$payload/setup"
cp "$here/../boot-probe" "$here/probe-extra" "$payload/"
sed "s/@PORT@/$port/" "$here/../boot-probe.service" >"$payload/boot-probe.service"
sed "s/@PORT@/$port/" "$here/boot-probe-extra.conf" >"$payload/boot-probe-extra.conf"
nginx_site "$port" >"$payload/nginx-site"
page_text="served by the emulated ARM device $(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s\n' "$page_text" >"$payload/index.html"
truncate -s 64M "$work/payload.img"
mkfs.ext4 -q -F -L payload -d "$payload" "$work/payload.img" ||
    fail "mkfs.ext4 -d of the payload failed"

installed=$work/installed.img
cp --sparse=always "$base_image" "$installed"
machine install "$installed" "$setup_seconds" utc \
    "init=/usr/local/sbin/guest-stage boot_stage=install" "$work/payload.img" ||
    fail "the installation boot did not end (status $?, see $logs/install.console)"
image_cat "$installed" /var/lib/guest-stage/install.log >"$logs/install.log"
[ "$(image_cat "$installed" /var/lib/guest-stage/install.status)" = 0 ] ||
    { cat "$logs/install.log" >&2; fail "dpkg -i or the set-up failed in the emulated machine"; }

# --- The cases -------------------------------------------------------------------------------

state=/var/lib/pelrin
key=$state/key.pem
cert=$state/cert.pem
report=$work/report
webserv_uid() { image_cat "$1" /etc/passwd | awk -F: '$1 == "webserv" { print $3 }'; }

current="installation without systemd"
before=${#boot_failures[@]}
expect "the unit is not enabled" \
    image_has "$installed" /etc/systemd/system/multi-user.target.wants/pelrin.service
expect "no webserv account was made" test -n "$(webserv_uid "$installed")"
expect "the unit ran without a running systemd" image_lacks "$installed" "$state"
tally "$before"
uid=$(webserv_uid "$installed")

# Boots IMAGE once as case NAME, the probe told SCENARIO, the clock starting at RTC; the
# probe's findings, the pair and the journal then lie in $report.
boot() {
    local name=$1 image=$2 scenario=$3 rtc=${4:-utc} status=0
    printf '%s\n' "$scenario" >"$work/scenario"
    image_edit "$image" <<EOF
rm /etc/boot-probe-scenario
write $work/scenario /etc/boot-probe-scenario
rm /var/lib/boot-probe/done
rm /var/lib/boot-probe/extra-done
EOF
    current=$name
    machine "$name" "$image" "$boot_seconds" "$rtc" "" || status=$?
    rm -rf "$report"
    mkdir -p "$report"
    debugfs -R "rdump /var/lib/boot-probe $report" "$image" >/dev/null 2>&1 || true
    mv "$report/boot-probe" "$report/probe" 2>/dev/null || mkdir -p "$report/probe"
    debugfs -R "dump $key $report/key.pem" "$image" >/dev/null 2>&1 || true
    debugfs -R "dump $cert $report/cert.pem" "$image" >/dev/null 2>&1 || true
    cp -r "$report" "$logs/$name.findings"
    check "the machine did not power itself off (status $status, see $logs/$name.console)" \
        test "$status" -eq 0 || return 1
    check "the probe did not finish (see $logs/$name.console)" \
        test -f "$report/probe/done" -a -f "$report/probe/extra-done"
}

value() { sed -n "s/^$1=//p" "$report/probe/report"; }
is() { [ "$(value "$1")" = "$2" ]; }
pelrin_finished_before_nginx() {
    is pelrin_result success && is pelrin_status 0 && [ "$(value pelrin_exited)" -gt 0 ] &&
        [ "$(value pelrin_exited)" -le "$(value nginx_starting)" ]
}
nginx_ordered_after_pelrin() { [[ " $(value nginx_after) " == *" pelrin.service "* ]]; }
fingerprint() { openssl x509 -noout -fingerprint -sha256 -in "$1" 2>/dev/null; }
served_over_verified_tls() {
    is curl_status 0 && [ "$(cat "$report/probe/page")" = "$page_text" ] &&
        [ -n "$(fingerprint "$report/cert.pem")" ] &&
        [ "$(fingerprint "$report/probe/served.pem")" = "$(fingerprint "$report/cert.pem")" ]
}
public_key() { openssl pkey -in "$1" -pubout 2>/dev/null; }
pair_matches() {
    local public
    public=$(public_key "$report/key.pem") && [ -n "$public" ] &&
        [ "$public" = "$(openssl x509 -in "$report/cert.pem" -noout -pubkey 2>/dev/null)" ]
}
key_is_private_to_webserv() {
    local image=$1
    [ "$(image_stat "$image" "$key" | cut -d' ' -f2-)" = "0600 $uid" ] &&
        [ "$(image_stat "$image" "$state" | cut -d' ' -f2-)" = "0700 $uid" ]
}
# Inode numbers, modes and owners, and the bytes of the pair.
identity() {
    image_stat "$1" "$key"
    image_stat "$1" "$cert"
    sha256sum <"$report/key.pem" 2>&1 || true
    sha256sum <"$report/cert.pem" 2>&1 || true
}
differ() { ! cmp -s "$1" "$2"; }
valid_now() { openssl x509 -checkend 0 -noout -in "$1" >/dev/null 2>&1; }
serial() { openssl x509 -noout -serial -in "$1" 2>/dev/null; }
# The guest's clock when pelrin.service started, for the log.
guest_clock() {
    local epoch
    epoch=$(value pelrin_started_epoch)
    date -u -d "@$epoch" +'%F %T UTC' 2>/dev/null || echo "unknown ($(value pelrin_started))"
}
# Writes FILE into the image as the pair's file NAME, owned by webserv with mode 0600.
put_pair_file() {
    local image=$1 file=$2 name=$3
    image_edit "$image" <<EOF
cd $state
rm $name
write $file $name
sif $name uid $uid
sif $name gid $uid
sif $name mode 0100600
EOF
}


device=$work/device.img
cp --sparse=always "$installed" "$device"

# 1. First boot: the unit makes the pair before nginx starts, which serves it.
before=${#boot_failures[@]}
if boot first-boot "$device" serve; then
    expect "nginx.service is not ordered after pelrin.service" nginx_ordered_after_pelrin
    expect "pelrin.service did not succeed before nginx started" pelrin_finished_before_nginx
    expect "nginx is not running" is nginx_active active
    expect "the key is not 0600 in a 0700 directory, owned by webserv" \
        key_is_private_to_webserv "$device"
    expect "key and certificate do not belong together" pair_matches
    expect "the page was not served over TLS verified with the made certificate" \
        served_over_verified_tls
    expect "the unit is not enabled" is pelrin_enabled enabled
    say "first boot: the running unit's sandbox rates $(value exposure)"
    expect "the running unit's sandbox rates '$(value exposure)', above 1.0" \
        awk -v e="$(value exposure)" 'BEGIN { exit !(e != "" && e <= 1.0) }'
fi
tally "$before"
cp "$report/key.pem" "$work/first-key.pem" 2>/dev/null || true
cp "$report/cert.pem" "$work/first-cert.pem" 2>/dev/null || true

# 2. Second boot: the pair is kept, byte for byte and inode for inode, and served.
before=${#boot_failures[@]}
kept=$(identity "$device")
if boot second-boot "$device" serve; then
    expect "pelrin.service did not succeed before nginx started" pelrin_finished_before_nginx
    expect "the pair changed" test "$kept" = "$(identity "$device")"
    expect "the kept pair was not served over verified TLS" served_over_verified_tls
fi
tally "$before"

# 3. The clock behind at boot (no battery-backed clock): the good pair stays as it was.
before=${#boot_failures[@]}
kept=$(identity "$device")
if boot clock-behind-kept "$device" serve 1970-01-02; then
    say "clock behind: pelrin.service started at $(guest_clock) in the machine"
    expect "pelrin.service did not succeed" is pelrin_result success
    expect "the pair changed under a clock at $(guest_clock)" \
        test "$kept" = "$(identity "$device")"
fi
tally "$before"

# 4. An expired certificate for the same key: the next boot renews it.
before=${#boot_failures[@]}
current=expired-certificate
if check "no expired certificate could be made for the key (see $logs/certificate.log)" \
    make_certificate "$report/key.pem" 20200101000000Z 20200201000000Z "$work/expired.pem" \
        "$work/ca" "$logs/certificate.log" &&
    put_pair_file "$device" "$work/expired.pem" cert.pem &&
    boot expired-certificate "$device" serve; then
    expect "pelrin.service did not succeed before nginx started" pelrin_finished_before_nginx
    expect "the expired certificate was kept" \
        test "$(fingerprint "$report/cert.pem")" != "$(fingerprint "$work/expired.pem")"
    expect "the new certificate is not valid now" valid_now "$report/cert.pem"
    expect "key and certificate do not belong together" pair_matches
    expect "the renewed certificate was not served over verified TLS" served_over_verified_tls
fi
tally "$before"

# 5. Garbage in the key file: the next boot replaces the pair.
before=${#boot_failures[@]}
head -c 4096 /dev/urandom >"$work/garbage"
current=garbage-key
if check "no garbage could be written into the key" \
    put_pair_file "$device" "$work/garbage" key.pem && boot garbage-key "$device" serve; then
    expect "pelrin.service did not succeed before nginx started" pelrin_finished_before_nginx
    expect "the garbage key was kept" differ "$report/key.pem" "$work/garbage"
    expect "key and certificate do not belong together" pair_matches
    expect "the key is not 0600 in a 0700 directory, owned by webserv" \
        key_is_private_to_webserv "$device"
    expect "the new pair was not served over verified TLS" served_over_verified_tls
fi
tally "$before"

# 6. Renewal while running: the renewal check that the timer starts, started in the running
# machine, replaces a pair that is due, and the same nginx process then serves the new
# certificate (the shared probe's scenario "renew"). The pair is made due for that check
# alone: a drop-in for pelrin-renew.service raises its validity and margin (900 and 850 days),
# so the pair made at boot (825 days left) is due for it and for nothing else.
before=${#boot_failures[@]}
current=renewal-while-running
before_renewal=$(fingerprint "$report/cert.pem")
printf '[Service]\nEnvironment=VYNSSLINIT_VALID_DAYS=900 VYNSSLINIT_RENEW_DAYS=850\n' \
    >"$work/due.conf"
image_edit "$device" <<EOF
mkdir /etc/systemd/system/pelrin-renew.service.d
cd /etc/systemd/system/pelrin-renew.service.d
write $work/due.conf due.conf
EOF
if boot renewal-while-running "$device" renew; then
    expect "the renewal timer is not enabled" is renew_timer_enabled enabled
    expect "the renewal timer is not active" is renew_timer_active active
    expect "the watch on the certificate is not active" is renew_watch_active active
    expect "pelrin-renew.service did not succeed" is renew_result success
    expect "the pair was not renewed" \
        test "$(fingerprint "$report/cert.pem")" != "$before_renewal"
    expect "the old pair was not served before the renewal" \
        test "$(fingerprint "$report/probe/served.pem")" = "$before_renewal"
    expect "the new certificate was not served over verified TLS" \
        test "$(value renew_curl_status)" = 0 -a \
        "$(fingerprint "$report/probe/renewed.pem")" = "$(fingerprint "$report/cert.pem")"
    expect "nginx was restarted, not reloaded" \
        test "$(value renew_nginx_pid_before)" -gt 0 -a \
        "$(value renew_nginx_pid_before)" = "$(value renew_nginx_pid_after)"
    expect "the renewed pair is not private to webserv" key_is_private_to_webserv "$device"
    expect "key and certificate do not belong together" pair_matches
fi
image_edit "$device" <<EOF
rm /etc/systemd/system/pelrin-renew.service.d/due.conf
EOF
tally "$before"

# 7. A directory where the key belongs: the unit fails with the tool's and the library's lines,
# leaves the directory alone, and the boot goes on; nginx, left without a key, fails.
before=${#boot_failures[@]}
printf 'left here\n' >"$work/note"
image_edit "$device" <<EOF
cd $state
rm key.pem
mkdir key.pem
cd key.pem
write $work/note note
EOF
directory_before=$(image_stat "$device" "$key"; image_stat "$device" "$key/note")
if boot key-is-a-directory "$device" fail; then
    expect "pelrin.service did not fail" is pelrin_result exit-code
    expect "pelrin.service did not exit with status 1" is pelrin_status 1
    expect "no [Pelrin] line in the unit's journal" grep -q \
        '^\[Pelrin\] std::exception: Failed to initialize VYN SSL$' "$report/probe/pelrin.journal"
    expect "no line of the library naming the key in the unit's journal" \
        grep -q '^vynsslinit: .*/var/lib/pelrin/key\.pem' "$report/probe/pelrin.journal"
    expect "the directory in place of the key changed" test "$directory_before" = \
        "$(image_stat "$device" "$key"; image_stat "$device" "$key/note")"
    expect "nginx did not fail" is nginx_active failed
    expect "the page was served without a key" test "$(value curl_status)" != 0
fi
tally "$before"

# 8. Clones: a second copy of the installed image, booted once, makes a key and a serial of its
# own; devices flashed from one image must never share a key.
before=${#boot_failures[@]}
clone=$work/clone.img
cp --sparse=always "$installed" "$clone"
if boot clone "$clone" serve; then
    expect "the clone's pair was not served over verified TLS" served_over_verified_tls
    expect "no first pair to compare with" test -s "$work/first-key.pem"
    expect "the clone has the first device's key" test \
        "$(public_key "$report/key.pem")" != "$(public_key "$work/first-key.pem")"
    expect "the clone's certificate has the first device's serial" test \
        "$(serial "$report/cert.pem")" != "$(serial "$work/first-cert.pem")"
fi
tally "$before"
rm -f "$clone"

# 9. The clock behind at the very first boot: the pair made then verifies at the real time, and
# its validity runs from the library's floor, not from the wrong clock.
before=${#boot_failures[@]}
shelf=$work/shelf.img
cp --sparse=always "$installed" "$shelf"
if boot clock-behind-first-boot "$shelf" serve 1970-01-02; then
    say "clock behind at first boot: pelrin.service started at $(guest_clock)"
    expect "pelrin.service did not succeed" is pelrin_result success
    expect "key and certificate do not belong together" pair_matches
    expect "the pair made at $(guest_clock) is not valid at the real time" \
        valid_now "$report/cert.pem"
    not_before=$(date -u -d "$(openssl x509 -noout -startdate -in "$report/cert.pem" |
        cut -d= -f2)" +%s 2>/dev/null || echo 0)
    not_after=$(date -u -d "$(openssl x509 -noout -enddate -in "$report/cert.pem" |
        cut -d= -f2)" +%s 2>/dev/null || echo 0)
    now=$(date -u +%s)
    expect "the pair's validity does not start before the real time" \
        test "$not_before" -gt 0 -a "$not_before" -le "$now"
    # Nearly all of its days are left: at most a tenth went before now.
    expect "the pair made at $(guest_clock) has lost more than a tenth of its days" \
        test $(((not_after - now) * 10)) -ge $(((not_after - not_before) * 9))
fi
tally "$before"
rm -f "$shelf"

summarise_cases boot-armhf "$logs"
