# Shared by the boot tests (check_boot.sh in a container, armhf/check_boot_armhf.sh on an
# emulated ARM machine): the tally of cases and their checks, the web server's site, and the
# closing summary. Source it after setting nothing; it defines the counters it uses.
# shellcheck shell=bash

passed=0
failed=0
boot_failures=()
# The case being checked, named in every failure recorded for it.
current=""

# Counts the case whose checks began when BEFORE failures had been recorded.
tally() {
    if [ "${#boot_failures[@]}" -eq "$1" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
    fi
}
# Runs a check of the current case; a failed one is recorded with WHAT and answers false.
check() {
    local what=$1
    shift
    "$@" && return 0
    boot_failures+=("$current: $what")
    return 1
}
# The same for a check that nothing after it depends on.
expect() { check "$@" || true; }

# The nginx site of the README's deployment steps: HTTPS on 127.0.0.1:PORT with the pair in
# /var/lib/pelrin, serving the test's page.
nginx_site() {
    cat <<SITE
server {
    listen 127.0.0.1:$1 ssl;
    server_name localhost;
    ssl_certificate /var/lib/pelrin/cert.pem;
    ssl_certificate_key /var/lib/pelrin/key.pem;
    root /var/www/pelrin-boot-test;
}
SITE
}

# A certificate for the key KEY, signed by it, valid from START to END (openssl ca dates),
# written to OUT; CA is a scratch directory for openssl ca, LOG takes what openssl says.
make_certificate() {
    local key_file=$1 start=$2 end=$3 out=$4 ca=$5 log=$6
    rm -rf "$ca"
    mkdir -p "$ca"
    : >"$ca/index.txt"
    echo 01 >"$ca/serial"
    cat >"$ca/ca.cnf" <<CONF
[ca]
default_ca = local
[local]
database = $ca/index.txt
new_certs_dir = $ca
serial = $ca/serial
default_md = sha256
policy = any
[any]
commonName = supplied
CONF
    openssl req -new -key "$key_file" -subj /CN=localhost -out "$ca/request.csr" \
        >"$log" 2>&1 &&
        openssl ca -batch -config "$ca/ca.cnf" -selfsign -keyfile "$key_file" \
            -in "$ca/request.csr" -startdate "$start" -enddate "$end" -notext -out "$out" \
            >>"$log" 2>&1
}

# Prints every failure and the counts, each line starting with PREFIX; LOGS is where the
# consoles and the probe's findings stay. True when no case failed.
summarise_cases() {
    local prefix=$1 logs=$2 line
    for line in "${boot_failures[@]}"; do echo "$prefix: $line" >&2; done
    [ "$failed" -eq 0 ] || echo "$prefix: consoles and probe findings are in $logs" >&2
    echo "$prefix: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}
