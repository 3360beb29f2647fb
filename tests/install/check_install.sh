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

# Through pkg-config, with the language standard the consumer chooses: qor.pc names none, so
# it neither lowers a consumer's -std=c++20 nor lets an older compiler default through.
# Builds the consumer as STANDARD into DIRECTORY against the qor.pc on PKG_CONFIG_PATH and
# checks that __cplusplus is still VALUE, the standard's own.
build_with_pkg_config() {
    local standard=$1 directory=$2 value=$3
    mkdir -p "$directory"
    # shellcheck disable=SC2046,SC2086 # the flags are word lists
    "$cxx" $cxx_flags "-std=$standard" $("$pkg_config" --cflags qor) \
        "$source_dir/tests/install/consumer/main.cpp" $("$pkg_config" --libs qor) \
        $exe_linker_flags -o "$directory/qor_consumer"
    # shellcheck disable=SC2046,SC2086
    "$cxx" $cxx_flags "-std=$standard" $("$pkg_config" --cflags qor) -x c++ -E -dM /dev/null |
        grep -qx "#define __cplusplus $value" || fail "qor.pc's flags change the -std=$standard"
}
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$("$pkg_config" --modversion qor)" = "$version" ] || fail "qor.pc has the wrong version"
[[ " $("$pkg_config" --cflags qor) " != *" -std="* ]] || fail "qor.pc forces a language standard"
build_with_pkg_config c++17 "$work_dir/consumer-pc" 201703L
expect_ok "$work_dir/consumer-pc/qor_consumer"

# The component libqor-dev alone: the library without the tool or the SSL library, and a
# C++20 consumer built against it.
dev_prefix=$work_dir/prefix-libqor-dev
rm -rf "$dev_prefix" "$work_dir/consumer-pc20"
"$cmake" --install "$build_dir" --prefix "$dev_prefix" --component libqor-dev >/dev/null
[ -f "$dev_prefix/$libdir/pkgconfig/qor.pc" ] || fail "libqor-dev: no qor.pc"
[ -f "$dev_prefix/$includedir/qor/qor.h" ] || fail "libqor-dev: no headers"
[ ! -e "$dev_prefix/$bindir/pelrin" ] || fail "libqor-dev installed pelrin"
if [ -n "$sslinit_library" ] && [ -e "$dev_prefix/$libdir/$sslinit_library" ]; then
    fail "libqor-dev installed $sslinit_library"
fi
export PKG_CONFIG_PATH=$dev_prefix/$libdir/pkgconfig
build_with_pkg_config c++20 "$work_dir/consumer-pc20" 202002L
expect_ok "$work_dir/consumer-pc20/qor_consumer"

# The README's first program, as printed there, holds to the rules the README gives beside it:
# a non-ASCII name is copied (the locale is set), names beginning with "." are not, files are
# 0600, and the destination is made only when its path ends in "/".
example=$work_dir/readme-example
rm -rf "$example"
mkdir -p "$example/source/sub" "$example/source/.hidden"
awk '/^```cpp$/ { inside = 1; next } /^```$/ && inside { exit } inside' \
    "$source_dir/README.md" >"$example/copytree.cpp"
# shellcheck disable=SC2046,SC2086
"$cxx" $cxx_flags -std=c++17 $("$pkg_config" --cflags qor) "$example/copytree.cpp" \
    $("$pkg_config" --libs qor) $exe_linker_flags -o "$example/copytree" ||
    fail "the README's first program does not build"
printf 'a\n' >"$example/source/été"
printf 'b\n' >"$example/source/sub/b"
printf 'c\n' >"$example/source/.profile"
printf 'x\n' >"$example/source/.hidden/x"
chmod 0644 "$example/source/été"
mkdir "$example/files-only"
printf 'd\n' >"$example/files-only/d"
LC_ALL=C.UTF-8 "$example/copytree" "$example/files-only" "$example/missing" 2>/dev/null &&
    fail "the README's program copied into a missing destination whose path has no final /"
[ ! -e "$example/missing" ] || fail "a destination without a final / was created"
LC_ALL=C.UTF-8 "$example/copytree" "$example/source" "$example/copy/" ||
    fail "the README's program failed"
copied=$(cd "$example/copy" && find . -mindepth 1 -printf '%m %P\n' | LC_ALL=C sort)
[ "$copied" = "$(printf '600 sub/b\n600 \303\251t\303\251\n700 sub')" ] ||
    fail "the README's program copied: $copied"
echo "install check: ok"
