#!/usr/bin/env bash
# Configures, builds and runs every test of both configurations (i386 and native), then the
# sanitizer configuration and a short run of every fuzz target.
# Usage: scripts/test.sh [--quick]   (--quick skips the sanitizers and the fuzzing)
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
[ -e /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
if ! echo 'int main(){}' | g++ -m32 -x c++ - -o /dev/null 2>/dev/null; then need+=(g++-multilib); fi
[ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null || need+=(python3-aiosmtpd)
command -v clang++ >/dev/null || need+=(clang)
# The package and the manual pages: cpack's dependency list, lintian, the pages' lint.
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v lintian >/dev/null || need+=(lintian)
command -v mandoc >/dev/null || need+=(mandoc)
# OpenSSL for TLS, in both builds (the i386 one through multiarch); certificates for its tests.
[ -e /usr/include/openssl/ssl.h ] || need+=(libssl-dev)
[ -e /usr/lib/i386-linux-gnu/libssl.so ] || need+=(libssl-dev:i386)
/usr/bin/python3 -c 'import cryptography' 2>/dev/null || need+=(python3-cryptography)
# Private Postfix instances (and Dovecot for their SASL) for the end-to-end tests.
[ -x /usr/sbin/postfix ] || need+=(postfix)
[ -x /usr/sbin/dovecot ] || need+=(dovecot-core)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    echo "installing: ${need[*]}"
    # libssl-dev:i386 comes through multiarch.
    dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
    # Postfix without a system configuration: the tests only run private instances.
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  else
    echo "missing packages: ${need[*]}" >&2
    echo "install them with: sudo apt-get install ${need[*]}" >&2
    exit 2
  fi
fi

jobs=$(nproc 2>/dev/null || echo 2)
configs=(i386 native)
[ "${1:-}" = "--quick" ] || configs+=(sanitize)
for config in "${configs[@]}"; do
  case $config in
    i386) flags=(-DQOR_ARCH=i386) ;;
    native) flags=(-DQOR_ARCH=native) ;;
    sanitize) flags=(-DQOR_ARCH=native -DQOR_SANITIZE=ON) ;;
  esac
  echo "== $config: configure and build"
  cmake -S . -B "build/$config" "${flags[@]}" >/dev/null
  cmake --build "build/$config" -j "$jobs"
  echo "== $config: test"
  ctest --test-dir "build/$config" --output-on-failure -j "$jobs"
done
if [ "${1:-}" != "--quick" ] && command -v clang++ >/dev/null; then
  echo "== fuzz: a few seconds of every target"
  bench/fuzz.sh 3
fi
echo "== all tests passed"
