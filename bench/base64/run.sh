#!/bin/sh
# Base64 encoder benchmark: builds bench_base64 against the module of a build folder, makes a
# random input file (64 MiB unless SIZE_MIB says otherwise) and compares our encoder with
# coreutils `base64 -w0` on it.
#
#   bench/base64/run.sh [BUILD_DIR] [RUNS]      (BUILD_DIR defaults to build/native)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/native}
runs=${2:-5}
size=${SIZE_MIB:-64}
case $build in /*) ;; *) build=$root/$build ;; esac

if [ ! -f "$build/lib/libqorvmail.so" ]; then
  echo "no $build/lib/libqorvmail.so: build the project first" >&2
  exit 1
fi
arch_flag=
if grep -q '^QOR_ARCH:STRING=i386$' "$build/CMakeCache.txt" 2>/dev/null; then arch_flag=-m32; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -std=c++17 -O2 $arch_flag -I"$root/module" "$here/bench_base64.cpp" \
  -L"$build/lib" -Wl,-rpath,"$build/lib" -lqorvmail -o "$work/bench_base64"
head -c $((size * 1024 * 1024)) /dev/urandom > "$work/input.bin"
"$work/bench_base64" "$work/input.bin" "$runs"
