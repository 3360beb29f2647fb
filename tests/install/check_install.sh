#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, checks what landed there, then builds and runs
# a small consumer against it through the CMake package and through pkg-config.
# Usage: check_install.sh SETTINGS    (a file of shell assignments the build writes)
set -euo pipefail
[ "$#" -eq 1 ] || { echo "usage: $0 SETTINGS" >&2; exit 2; }
# shellcheck source=/dev/null
. "$1"

prefix=$work_dir/prefix
rm -rf "$prefix" "$work_dir/consumer-cmake" "$work_dir/consumer-pc"
"$cmake" --install "$build_dir" --prefix "$prefix"

fail() { echo "install check: $*" >&2; exit 1; }
expect_file() { [ -f "$prefix/$1" ] || fail "not installed: $1"; }

[ -x "$prefix/$bindir/pelrin" ] || fail "not installed as an executable: $bindir/pelrin"
is_test_only() { [[ ";$test_only_headers;" == *";$1;"* ]]; }
(cd "$source_dir" && find qor -name '*.h') | while read -r header; do
    if is_test_only "$header"; then
        [ ! -e "$prefix/$includedir/$header" ] || fail "test-only header installed: $header"
    else
        expect_file "$includedir/$header"
    fi
done
compgen -G "$prefix/$libdir/libqor.*" >/dev/null || fail "not installed: $libdir/libqor.*"
for file in qorConfig.cmake qorConfigVersion.cmake qorTargets.cmake; do
    expect_file "$libdir/cmake/qor/$file"
done
expect_file "$libdir/pkgconfig/qor.pc"
# The SSL initialisation library beside the tool, under the one name the tool loads.
if [ -n "$sslinit_library" ]; then
    expect_file "$libdir/$sslinit_library"
    if compgen -G "$prefix/$libdir/libvynsslinit.so" >/dev/null; then
        fail "a development link to $sslinit_library was installed"
    fi
fi

expect_ok() {
    local output
    output=$("$1") || fail "$1 failed: $output"
    [ "$output" = "qor consumer: ok" ] || fail "$1 printed: $output"
}

# Through the CMake package.
"$cmake" -S "$source_dir/tests/install/consumer" -B "$work_dir/consumer-cmake" \
    -G "$generator" -DCMAKE_MAKE_PROGRAM="$make_program" -DCMAKE_BUILD_TYPE="$build_type" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxx_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$exe_linker_flags" -DCMAKE_PREFIX_PATH="$prefix"
"$cmake" --build "$work_dir/consumer-cmake"
expect_ok "$work_dir/consumer-cmake/qor_consumer"

# Through pkg-config.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$("$pkg_config" --modversion qor)" = "$version" ] || fail "qor.pc has the wrong version"
mkdir -p "$work_dir/consumer-pc"
# shellcheck disable=SC2046,SC2086 # the flags are word lists
"$cxx" $cxx_flags $("$pkg_config" --cflags qor) "$source_dir/tests/install/consumer/main.cpp" \
    $("$pkg_config" --libs qor) $exe_linker_flags -o "$work_dir/consumer-pc/qor_consumer"
expect_ok "$work_dir/consumer-pc/qor_consumer"
echo "install check: ok"
