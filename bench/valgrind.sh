#!/usr/bin/env bash
# valgrind memcheck over the i386 build: every GoogleTest program of build/i386/tests, then the
# end-to-end suites (tests/e2e*/test_*.py) with qormail and qormailer run under valgrind.
#
# For the end-to-end runs a valgrind root (build/i386/valgrind-root) stands in for the install
# root: its bin/qormail and utilities/bin/qormailer are wrappers that run the real programs
# under memcheck, laid out so that qormail's own default mailer is a wrapper too, whether the
# test sets QORROOT or lets qormail find its root. Each run writes its own log; a run with any
# memory error or any definite, indirect or possible leak exits with status 99 and is listed.
#
# Usage: bench/valgrind.sh [--no-build] [--unit-only | --e2e-only]
# Exit status 0 when every program ran clean and every test passed.
set -uo pipefail
cd "$(dirname "$0")/.."
# memcheck of 32-bit programs needs the symbols of the 32-bit dynamic linker (libc6-dbg:i386).
if ! command -v valgrind >/dev/null || ! dpkg -s libc6-dbg:i386 >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    echo "installing: valgrind libc6-dbg:i386"
    dpkg --add-architecture i386
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind libc6-dbg:i386 >/dev/null || exit 2
  else
    echo "valgrind: needs valgrind and libc6-dbg:i386 (dpkg --add-architecture i386 first)" >&2
    exit 2
  fi
fi
root=$PWD
build=$root/build/i386
build_it=1 unit=1 e2e=1
for arg in "$@"; do
  case $arg in
    --no-build) build_it=0 ;;
    --unit-only) e2e=0 ;;
    --e2e-only) unit=0 ;;
    *) echo "usage: bench/valgrind.sh [--no-build] [--unit-only | --e2e-only]" >&2; exit 2 ;;
  esac
done
if [ $build_it = 1 ]; then
  cmake -S . -B "$build" -DQOR_ARCH=i386 >/dev/null || exit 2
  cmake --build "$build" -j "${BUILD_JOBS:-6}" >/dev/null || { echo "valgrind: build failed" >&2; exit 2; }
fi

# Tests whose checks memcheck itself upsets:
# - the descriptor count of a running qormail: memcheck opens libraries and their debug files
#   for a moment whenever the program loads code, so a listing of /proc/PID/fd catches them;
# - a sendmail program that cannot be started: memcheck runs posix_spawn's child as a fork, so
#   the parent never learns that the exec failed and sees a child that did not read its input.
VALGRIND_ONLY_FAILURES=(test_nothing_is_left_behind_after_a_failed_delivery
                        test_hand_off_with_an_argument_array)

logs=$build/valgrind-logs
rm -rf "$logs"
mkdir -p "$logs"
memcheck=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full
          --show-leak-kinds=definite,indirect,possible
          --errors-for-leak-kinds=definite,indirect,possible --child-silent-after-fork=yes
          --num-callers=30)
failed=()

if [ $unit = 1 ]; then
  for program in "$build"/tests/test_*; do
    [ -x "$program" ] || continue
    name=$(basename "$program")
    echo "== valgrind: $name"
    # The program's own tests must pass too: a failure under valgrind is a finding as well.
    (cd "$build" && QORROOT=$build "${memcheck[@]}" --log-file="$logs/$name.log" "$program" \
       --gtest_brief=1 >"$logs/$name.out" 2>&1)
    status=$?
    if [ $status -ne 0 ]; then failed+=("$name (exit $status)"); fi
    grep -h "ERROR SUMMARY" "$logs/$name.log" | tail -1
  done
fi

if [ $e2e = 1 ]; then
  vroot=$build/valgrind-root
  rm -rf "$vroot"
  mkdir -p "$vroot/bin" "$vroot/utilities/bin" "$vroot/real/bin" "$vroot/real/utilities/bin" \
           "$vroot/mailer/bin"
  ln -s "$build/lib" "$vroot/lib"
  ln -s "$build/lib" "$vroot/real/lib"
  cp "$build/bin/qormail" "$vroot/real/bin/qormail"
  cp "$build/utilities/bin/qormailer" "$vroot/mailer/bin/qormailer"
  wrapper() {  # wrapper PATH REAL-PROGRAM
    cat >"$1" <<WRAP
#!/bin/sh
exec ${memcheck[*]} --log-file="$logs/\$(basename "$2").%p.log" "$2" "\$@"
WRAP
    chmod +x "$1"
  }
  wrapper "$vroot/bin/qormail" "$vroot/real/bin/qormail"
  wrapper "$vroot/utilities/bin/qormailer" "$vroot/mailer/bin/qormailer"
  wrapper "$vroot/real/utilities/bin/qormailer" "$vroot/mailer/bin/qormailer"
  for script in tests/e2e*/test_*.py; do
    [ -f "$script" ] || continue
    name=$(basename "$(dirname "$script")")-$(basename "$script" .py)
    echo "== valgrind: $script"
    QORROOT=$vroot /usr/bin/python3 "$script" >"$logs/$name.out" 2>&1
    tail -1 "$logs/$name.out"
    # A test that fails only because memcheck is watching is named, not counted.
    while read -r test; do
      case " ${VALGRIND_ONLY_FAILURES[*]} " in
        *" $test "*) echo "   differs under valgrind only: $test" ;;
        *) failed+=("$script: $test") ;;
      esac
    done < <(grep -E '^(FAIL|ERROR): ' "$logs/$name.out" | awk '{print $2}')
    if ! grep -qE '^(OK|FAILED)' "$logs/$name.out"; then failed+=("$script (did not finish)"); fi
  done
fi

# Every log of a run: a non-zero error summary is a finding even where the exit status was lost.
# A log without a summary is a child that went on to run another program (the mailer's shell).
runs=0 dirty=() errors=0
for log in "$logs"/*.log; do
  [ -f "$log" ] || continue
  grep -q "ERROR SUMMARY" "$log" || continue
  runs=$((runs + 1))
  if ! grep -q "ERROR SUMMARY: 0 errors" "$log"; then
    dirty+=("$(basename "$log")")
    errors=$((errors + $(grep -o 'ERROR SUMMARY: [0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)))
  fi
done
echo "== valgrind: $runs programs run under memcheck, ${#dirty[@]} with errors or leaks ($errors errors)"
for log in "${dirty[@]}"; do echo "   $logs/$log"; done
for f in "${failed[@]}"; do echo "   failed: $f"; done
[ ${#dirty[@]} -eq 0 ] && [ ${#failed[@]} -eq 0 ]
