#!/bin/sh
# Installs a build into a fresh prefix inside the build tree, then runs the
# installed kestro (it must find the installed library through its own
# run path) and a C host compiled against the installed tree with the
# flags pkg-config gives for it.
#
#   install_check.sh BUILD_DIR SOURCE_DIR C_COMPILER EXTRA_CFLAGS EMULATOR
set -eu
build=$1
source=$2
cc=$3
extra=$4
emulator=$5

prefix="$build/install-check"
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() {
  echo "install check: $*" >&2
  exit 1
}

# Nothing of the build tree may be what the installed programs find.
unset LD_LIBRARY_PATH
[ -x "$prefix/bin/kestro" ] || fail "bin/kestro was not installed"
pc=$(find "$prefix" -name kestro.pc | head -n 1)
[ -n "$pc" ] || fail "kestro.pc was not installed"

# shellcheck disable=SC2086
out=$($emulator "$prefix/bin/kestro" --no-color "$source/examples/hello.ks") || fail "installed kestro failed: $out"
[ "$out" = "Hello, Kestro!" ] || fail "installed kestro printed '$out'"

PKG_CONFIG_LIBDIR=$(dirname "$pc")
export PKG_CONFIG_LIBDIR
unset PKG_CONFIG_PATH
flags=$(pkg-config --cflags --libs kestro) || fail "pkg-config does not know kestro"
libdir=$(pkg-config --variable=libdir kestro)
# shellcheck disable=SC2086
"$cc" -std=c99 $extra "$source/examples/embed/host.c" $flags "-Wl,-rpath,$libdir" -o "$prefix/embed_host" ||
  fail "the C host does not build against the installed tree ($flags)"
# shellcheck disable=SC2086
out=$($emulator "$prefix/embed_host" "$source/examples/hello.ks") || fail "the installed C host failed: $out"
[ "$out" = "Hello, Kestro!" ] || fail "the installed C host printed '$out'"
rm -rf "$prefix"
echo "install check passed"
