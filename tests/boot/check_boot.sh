#!/usr/bin/env bash
# Boots this machine's own Debian root as a container, with systemd as PID 1, and watches the
# built pelrin package do its job there: installed with dpkg, its unit runs at boot before the
# web server (nginx, ordered by the package's drop-in example), and the web server then serves
# HTTPS with the pair from /var/lib/pelrin. A probe unit ordered after the web server fetches
# a page with curl, trusting only the made certificate, records what it saw and powers the
# container off.
#
# The container's root is an overlay of / whose upper layer lives in a temporary directory:
# every change (the installed package, the account, the pair, the journal) lands there and
# the host is never changed. The network is the container's own, loopback only.
#
# Boots: the first makes the pair; the second keeps it; after the certificate is replaced by
# an expired one, after garbage is written into the key, and with a directory in place of the
# key, the next boot renews, replaces, and fails as it must, in that order. One boot renews
# the pair while the system runs: the renewal check that the timer starts replaces a pair that
# is due, and nginx reloads it without a restart. A last boot removes, purges and reinstalls
# the package while systemd runs.
# Usage: check_boot.sh BUILD_DIR    (the build tree of the amd64 package)
set -euo pipefail
[ "$#" -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

say() { printf '==> boot: %s\n' "$*" >&2; }
[ "$(id -u)" -eq 0 ] || { say "SKIPPED: booting a container needs root"; exit 0; }
[ "$(dpkg --print-architecture)" = amd64 ] || {
    say "SKIPPED: the container boots this machine's own root, which is not amd64"
    exit 0
}

fail() { echo "boot: $*" >&2; exit 1; }
deb=$(compgen -G "$build/pelrin_*_amd64.deb") || fail "no pelrin package in $build"
for program in systemd-nspawn nginx curl openssl mount timeout; do
    command -v "$program" >/dev/null || fail "$program is missing"
done

# Each boot ends by the probe's poweroff well within this; a hung boot is stopped, then killed.
boot_seconds=60
port=8443
logs=$build/boot-test
rm -rf "$logs"
mkdir -p "$logs"

work=$(mktemp -d)
root=$work/root
cleanup() {
    if mountpoint -q "$root"; then
        umount "$root" || umount -l "$root"
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$work/upper" "$work/overlay-work" "$root"
mount -t overlay overlay \
    -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$root"

# shellcheck source=tests/boot/cases.sh
. "$here/cases.sh"

nspawn=(systemd-nspawn --quiet --directory="$root" --register=no --link-journal=no
    --private-network)
# Without a system bus on the host nspawn cannot make a scope unit of its own.
[ -d /run/systemd/system ] || nspawn+=(--keep-unit)

# --- The device: its own machine id, the package, the web server and the probe. -----------
systemd-id128 new >"$root/etc/machine-id"
echo pelrin-device >"$root/etc/hostname"
# A device has no policy that holds services back, as build machines often do.
rm -f "$root/usr/sbin/policy-rc.d"
cp "$deb" "$root/root/pelrin.deb"

# Installed as in an image being built: systemd does not run, so the postinst makes the
# account and enables the unit but starts nothing.
if ! timeout "$boot_seconds" "${nspawn[@]}" dpkg -i /root/pelrin.deb </dev/null \
    >"$logs/install.log" 2>&1; then
    cat "$logs/install.log" >&2
    fail "dpkg -i failed in the container"
fi
current="installation without systemd"
before=${#boot_failures[@]}
wants=$root/etc/systemd/system/multi-user.target.wants
expect "the unit is not enabled" test -L "$wants/pelrin.service"
expect "no webserv account was made" grep -q '^webserv:' "$root/etc/passwd"
expect "the unit ran without a running systemd" test ! -e "$root/var/lib/pelrin"
tally "$before"

# The README's three steps for a web server the package was not built for: the drop-in that
# orders pelrin before it, the server's certificate paths, then a boot.
drop_in=$root/etc/systemd/system/pelrin.service.d/before-web-server.conf
install -D -m 0644 "$root/usr/share/doc/pelrin/examples/before-web-server.conf" "$drop_in"
sed -i 's/my-web-server\.service$/nginx.service/' "$drop_in"
grep -qx 'Before=nginx.service' "$drop_in" || fail "the drop-in example names no unit to replace"
rm -f "$root"/etc/nginx/sites-enabled/*
nginx_site "$port" >"$root/etc/nginx/sites-enabled/pelrin-boot-test"
page_text="served by the booted device $(systemd-id128 new)"
install -d "$root/var/www/pelrin-boot-test"
printf '%s\n' "$page_text" >"$root/var/www/pelrin-boot-test/index.html"
ln -sf /lib/systemd/system/nginx.service "$wants/nginx.service"

install -m 0755 "$here/boot-probe" "$root/usr/local/sbin/boot-probe"
sed "s/@PORT@/$port/" "$here/boot-probe.service" >"$root/etc/systemd/system/boot-probe.service"
ln -sf ../boot-probe.service "$wants/boot-probe.service"

state=$root/var/lib/pelrin
key=$state/key.pem
cert=$state/cert.pem
report=$root/var/lib/boot-probe
webserv_uid() { awk -F: '$1 == "webserv" { print $3 }' "$root/etc/passwd"; }

# Boots the container once, its console kept as NAME, the probe told SCENARIO ("serve", "fail"
# or "reinstall"); the probe's findings are then in $report.
boot() {
    local name=$1 scenario=$2 started status=0
    rm -rf "$report"
    printf '%s\n' "$scenario" >"$root/etc/boot-probe-scenario"
    started=$(date +%s.%N)
    timeout --kill-after=15 "$boot_seconds" "${nspawn[@]}" --boot </dev/null \
        >"$logs/$name.console" 2>&1 || status=$?
    say "$name: $(awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f s", e - s }')"
    current=$name
    check "the boot did not end by itself (status $status, see $logs/$name.console)" \
        test "$status" -ne 124 -a "$status" -ne 137 || return 1
    check "the probe did not finish (see $logs/$name.console)" test -f "$report/done" || return 1
    cp -r "$report" "$logs/$name.probe"
}

value() { sed -n "s/^$1=//p" "$report/report"; }
is() { [ "$(value "$1")" = "$2" ]; }
# Succeeded, and its main process had ended before the web server's unit began to start.
pelrin_finished_before_nginx() {
    is pelrin_result success && is pelrin_status 0 &&
        [ "$(value pelrin_exited)" -gt 0 ] &&
        [ "$(value pelrin_exited)" -le "$(value nginx_starting)" ]
}
# The drop-in, not luck, puts the web server after the tool.
nginx_ordered_after_pelrin() { [[ " $(value nginx_after) " == *" pelrin.service "* ]]; }
fingerprint() { openssl x509 -noout -fingerprint -sha256 -in "$1" 2>/dev/null; }
# The page came over TLS that curl verified against cert.pem alone, and the server presented
# that very certificate.
served_over_verified_tls() {
    is curl_status 0 && [ "$(cat "$report/page")" = "$page_text" ] &&
        [ -n "$(fingerprint "$cert")" ] &&
        [ "$(fingerprint "$report/served.pem")" = "$(fingerprint "$cert")" ]
}
pair_matches() {
    local public
    public=$(openssl pkey -in "$key" -pubout 2>/dev/null) && [ -n "$public" ] &&
        [ "$public" = "$(openssl x509 -in "$cert" -noout -pubkey 2>/dev/null)" ]
}
key_is_private_to_webserv() {
    [ "$(stat -c '%a %u' "$key" 2>/dev/null)" = "600 $(webserv_uid)" ] &&
        [ "$(stat -c '%a %u' "$state" 2>/dev/null)" = "700 $(webserv_uid)" ]
}
# What a missing file gives is part of the answer, not a reason to stop.
identity() {
    stat -c '%i %s %Y' "$key" "$cert" 2>&1 || true
    sha256sum "$key" "$cert" 2>&1 || true
}
digest() { sha256sum "$1" 2>&1 || true; }

# 1. First boot: the unit makes the pair before the web server starts, which serves it.
before=${#boot_failures[@]}
if boot first-boot serve; then
    expect "nginx.service is not ordered after pelrin.service" nginx_ordered_after_pelrin
    expect "pelrin.service did not succeed before nginx started" pelrin_finished_before_nginx
    expect "nginx is not running" is nginx_active active
    expect "the key is not 0600 in a 0700 directory, owned by webserv" key_is_private_to_webserv
    expect "key and certificate do not belong together" pair_matches
    expect "the page was not served over TLS verified with the made certificate" \
        served_over_verified_tls
    expect "the unit is not enabled" is pelrin_enabled enabled
    exposure=$(value exposure)
    say "first boot: the running unit's sandbox rates ${exposure:-nothing}"
    expect "the running unit's sandbox rates '$exposure', above 1.0" \
        awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 1.0) }'
fi
tally "$before"

# 2. Second boot: the pair is kept, byte for byte and inode for inode, and served.
before=${#boot_failures[@]}
kept=$(identity)
if boot second-boot serve; then
    expect "pelrin.service did not succeed before nginx started" pelrin_finished_before_nginx
    expect "the pair changed" test "$kept" = "$(identity)"
    expect "the kept pair was not served over verified TLS" served_over_verified_tls
fi
tally "$before"

# lighttpd in nginx's place, set up with the README's settings for it: the unit's own ordering
# (no drop-in names lighttpd) has the pair in place before lighttpd starts, and lighttpd serves
# it over verified TLS. nginx is back for the boots after this one.
web_server_ordered_after_pelrin() { [[ " $(value web_after) " == *" pelrin.service "* ]]; }
pelrin_finished_before_web_server() {
    is pelrin_result success && is pelrin_status 0 && [ "$(value pelrin_exited)" -gt 0 ] &&
        [ "$(value pelrin_exited)" -le "$(value web_starting)" ]
}
lighttpd_serves_the_pair() {
    [ -x /usr/sbin/lighttpd ] && [ -f /usr/lib/lighttpd/mod_openssl.so ] ||
        fail "lighttpd and lighttpd-mod-openssl are missing"
    local before=${#boot_failures[@]}
    local config=$root/etc/lighttpd/conf-enabled/50-pelrin.conf
    local lighttpd_was_enabled=no kept
    [ -L "$wants/lighttpd.service" ] && lighttpd_was_enabled=yes
    cat >"$config" <<EOF
server.modules += ( "mod_openssl" )
\$SERVER["socket"] == "127.0.0.1:$port" {
    ssl.engine = "enable"
    ssl.pemfile = "/var/lib/pelrin/cert.pem"
    ssl.privkey = "/var/lib/pelrin/key.pem"
    server.document-root = "/var/www/pelrin-boot-test"
}
EOF
    rm -f "$wants/nginx.service"
    ln -sf /lib/systemd/system/lighttpd.service "$wants/lighttpd.service"
    echo lighttpd.service >"$root/etc/boot-probe-web-server"
    kept=$(identity)
    if boot lighttpd serve; then
        expect "lighttpd.service is not ordered after pelrin.service" \
            web_server_ordered_after_pelrin
        expect "pelrin.service did not succeed before lighttpd started" \
            pelrin_finished_before_web_server
        expect "lighttpd is not running" is web_active active
        expect "the pair changed" test "$kept" = "$(identity)"
        expect "lighttpd did not serve the pair over verified TLS" served_over_verified_tls
    fi
    rm -f "$config" "$root/etc/boot-probe-web-server"
    [ "$lighttpd_was_enabled" = yes ] || rm -f "$wants/lighttpd.service"
    ln -sf /lib/systemd/system/nginx.service "$wants/nginx.service"
    tally "$before"
}
lighttpd_serves_the_pair

# 3. An expired certificate for the same key: the next boot renews it.
before=${#boot_failures[@]}
# A certificate for the key in place whose validity ended years ago, signed by that key.
make_expired_certificate() {
    make_certificate "$key" 20200101000000Z 20200201000000Z "$work/expired/cert.pem" \
        "$work/expired" "$logs/expired.log" &&
        cat "$work/expired/cert.pem" >"$cert"
}
current="expired-certificate"
if check "no expired certificate could be made for the key (see $logs/expired.log)" \
    make_expired_certificate && expired=$(fingerprint "$cert") &&
    boot expired-certificate serve; then
    expect "pelrin.service did not succeed before nginx started" pelrin_finished_before_nginx
    expect "the expired certificate was kept" test "$(fingerprint "$cert")" != "$expired"
    expect "the new certificate is not valid now" \
        openssl x509 -checkend 0 -noout -in "$cert" >/dev/null
    expect "key and certificate do not belong together" pair_matches
    expect "the renewed certificate was not served over verified TLS" served_over_verified_tls
fi
tally "$before"

# 4. Garbage in the key file: the next boot replaces the pair.
before=${#boot_failures[@]}
current="garbage-key"
if check "no key file to write garbage into" test -f "$key" &&
    head -c 4096 /dev/urandom >"$key" && garbage=$(digest "$key") && boot garbage-key serve; then
    expect "pelrin.service did not succeed before nginx started" pelrin_finished_before_nginx
    expect "the garbage key was kept" test "$(digest "$key")" != "$garbage"
    expect "key and certificate do not belong together" pair_matches
    expect "the key is not 0600 in a 0700 directory, owned by webserv" key_is_private_to_webserv
    expect "the new pair was not served over verified TLS" served_over_verified_tls
fi
tally "$before"

# The renewal while the system runs. The pair is made due for the renewal check alone: a
# drop-in for pelrin-renew.service raises its validity and margin (900 and 850 days), so the
# pair made at boot (825 days left) is due for it and for nothing else. In the booted system the
# probe starts pelrin-renew.service, as pelrin-renew.timer would; the check replaces the pair,
# pelrin-reload.path sees the new certificate and has pelrin.service pass a reload to nginx.
# curl, trusting only the new certificate, then gets it from the nginx process that served the
# old one.
check_renewal_while_running() {
    local due=$root/etc/systemd/system/pelrin-renew.service.d/due.conf before_renewal
    before_renewal=$(fingerprint "$cert")
    mkdir -p "$(dirname "$due")"
    printf '[Service]\nEnvironment=VYNSSLINIT_VALID_DAYS=900 VYNSSLINIT_RENEW_DAYS=850\n' >"$due"
    if boot renew-while-running renew; then
        expect "the renewal timer is not enabled" is renew_timer_enabled enabled
        expect "the renewal timer is not active" is renew_timer_active active
        expect "the watch on the certificate is not active" is renew_watch_active active
        expect "pelrin-renew.service did not succeed" is renew_result success
        expect "the pair was not renewed" test "$(fingerprint "$cert")" != "$before_renewal"
        expect "the old pair was not served before the renewal" \
            test "$(fingerprint "$report/served.pem")" = "$before_renewal"
        expect "the new certificate was not served over verified TLS" \
            test "$(value renew_curl_status)" = 0 -a \
            "$(fingerprint "$report/renewed.pem")" = "$(fingerprint "$cert")"
        expect "nginx was restarted, not reloaded" \
            test "$(value renew_nginx_pid_before)" -gt 0 -a \
            "$(value renew_nginx_pid_before)" = "$(value renew_nginx_pid_after)"
        expect "the reload did not succeed" is renew_reload_result success
        expect "the renewed pair is not private to webserv" key_is_private_to_webserv
        expect "key and certificate do not belong together" pair_matches
    fi
    rm -f "$due"
}
before=${#boot_failures[@]}
check_renewal_while_running
tally "$before"

# 5. A directory where the key belongs: the unit fails with the tool's and the library's lines,
# leaves the directory alone, and the boot goes on; the web server, left without a key, fails.
before=${#boot_failures[@]}
rm -rf "$key"
mkdir -p "$state"
mkdir "$key"
printf 'left here\n' >"$key/note"
tree_before=$(find "$key" -printf '%i %m %u %s %P\n' | sort)
if boot key-is-a-directory fail; then
    expect "pelrin.service did not fail" is pelrin_result exit-code
    expect "pelrin.service did not exit with status 1" is pelrin_status 1
    expect "no [Pelrin] line in the unit's journal" \
        grep -q '^\[Pelrin\] std::exception: Failed to initialize VYN SSL$' "$report/pelrin.journal"
    expect "no line of the library naming the key in the unit's journal" \
        grep -q '^vynsslinit: .*/var/lib/pelrin/key\.pem' "$report/pelrin.journal"
    expect "the directory in place of the key changed" \
        test "$tree_before" = "$(find "$key" -printf '%i %m %u %s %P\n' | sort)"
    expect "nginx did not fail" is nginx_active failed
    expect "the page was served without a key" test "$(value curl_status)" != 0
fi
tally "$before"

# 6. The package removed, purged and installed again while systemd runs: removal stops the
# unit, purge disables it and removes /var/lib/pelrin, installation enables and starts it.
before=${#boot_failures[@]}
rm -rf "$key"
if boot reinstall-running reinstall; then
    expect "the unit was not running before its removal" is installed_active active
    expect "removal did not stop the unit" is removed_active inactive
    expect "purge left the unit enabled or masked" is purged_links none
    expect "purge left /var/lib/pelrin" is purged_state absent
    expect "installation did not enable the unit" is reinstalled_enabled enabled
    expect "installation did not start the unit" is reinstalled_active active
    expect "installation made no pair" is reinstalled_pair present
    expect "the account is gone" grep -q '^webserv:' "$root/etc/passwd"
    expect "the pair is not private to webserv" key_is_private_to_webserv
fi
tally "$before"

summarise_cases boot "$logs"
