#!/usr/bin/env bash
# Builds into build-asan/ with clang under AddressSanitizer + UndefinedBehaviorSanitizer and runs
# the whole suite with leak detection on. Extra arguments go to ctest (e.g. -R tst_vcardparser).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# clang and its sanitizer runtimes, on top of what the ordinary build needs.
missing=()
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DVELTO_SANITIZE=ON -DVELTO_WERROR=ON -DVELTO_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan

# Any report fails its test: ASan stops by itself, UBSan is told to. Leak detection runs at
# each test's exit. Child programs the tests start are built the same way and report too.
export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$PWD/cmake/lsan-suppressions.txt${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
cd build-asan
started=$SECONDS
status=0
ctest --output-on-failure -j2 --timeout 600 -LE ui "$@" || status=$?
# The window suites: whole stacks, so that Qt Quick's own caches can be told apart (see the
# suppressions file); slower, hence only here.
ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0" ctest --output-on-failure -j2 --timeout 600 -L ui "$@" || status=$?
echo "sanitized suite: $((SECONDS - started)) s"
exit $status
