#!/usr/bin/env bash
# Server fault soak: builds the native configuration (build/native) and the soak program
# (bench/soak/soak.cpp with the scripted loopback SMTP server of the tests), then runs a bounded
# number of deliveries, each against a fault chosen at random, and prints the table of faults
# tried and their outcomes. Only 127.0.0.1 is used; the run stops after COUNT deliveries or
# SECONDS, whichever comes first.
# Usage: bench/soak.sh [--count N] [--seconds S] [--seed X] [--timeout-ms T] [--verbose]
#        (defaults: 3000 deliveries, 180 s, a random seed that the report prints, 200 ms)
# Exit status: 0 when every delivery kept its promises, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/native
cmake -S . -B "$build" -DQOR_ARCH=native >/dev/null
cmake --build "$build" -j "${BUILD_JOBS:-6}" --target qorhost qorvmail_static >/dev/null
mkdir -p "$build/bench"
g++ -std=c++17 -O2 -g -Wall -Wextra -pthread \
  -I host/include -I module -I tests/support \
  bench/soak/soak.cpp tests/support/scripted_smtp_server.cpp \
  -Wl,--whole-archive "$build/archive/libqorvmail_static.a" -Wl,--no-whole-archive -L "$build/lib" -lqorhost -Wl,-rpath,"$PWD/$build/lib" -lssl -lcrypto \
  -o "$build/bench/qor_soak"
exec "$build/bench/qor_soak" "$@"
