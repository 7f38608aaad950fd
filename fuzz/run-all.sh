#!/usr/bin/env bash
# Builds every libFuzzer target (clang, build-fuzz/) and runs each for MINUTES minutes, seeded with
# the real data in ../shared/fixtures and the cases in fuzz/seeds/, then prints one line per
# target: executions, executions per second, coverage, and what was found. Not part of CI.
#   fuzz/run-all.sh MINUTES [TARGET...]     (JOBS=2 runs two targets side by side;
#                                            NO_BUILD=1 runs what build-fuzz/ already has)
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:?usage: fuzz/run-all.sh MINUTES [TARGET...]}"
shift
jobs="${JOBS:-1}"
root="$PWD"
fixtures="$root/../shared/fixtures"

# Largest input per target: bodies and frames can be big (the scanner's slow case needed more than
# 4 KB); the rest stay small so that the fuzzer spends its time on structure.
declare -A max_len=(
  [fuzz_typedstream_scanner]=131072 [fuzz_typedstream_decoder]=65536 [fuzz_keyedarchive_decoder]=65536
  [fuzz_attributed_string]=65536 [fuzz_user_info]=16384 [fuzz_chatdb_row]=16384 [fuzz_dispatch]=65536
  [fuzz_websocket_frames]=65536 [fuzz_http_answers]=16384 [fuzz_local_files]=8192 [fuzz_vcard]=65536
  [fuzz_multipart]=16384)
# Seed folders per target besides fuzz/seeds/<name without fuzz_>.
declare -A fixture_seeds=(
  [fuzz_typedstream_scanner]="attributed-bodies" [fuzz_typedstream_decoder]="attributed-bodies"
  [fuzz_attributed_string]="attributed-bodies plists" [fuzz_keyedarchive_decoder]="plists attributed-bodies"
  [fuzz_user_info]="plists")

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=()
  for decl in fuzz/*.cmake; do
    while read -r name; do targets+=("$name"); done < <(grep -o 'velto_add_fuzzer(fuzz_[a-z_]*' "$decl" | sed 's/velto_add_fuzzer(//')
  done
fi

if [ -z "${NO_BUILD:-}" ]; then
if ! command -v clang++ >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q 'install ok installed'; then
  sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends clang libclang-rt-14-dev
fi
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DVELTO_BUILD_FUZZ=ON -DVELTO_BUILD_TESTS=OFF -DVELTO_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target "${targets[@]}"
fi

out="$root/build-fuzz/fuzz-run${RUN_NAME:+-$RUN_NAME}"
rm -rf "$out"
mkdir -p "$out" fuzz/crashes
# UBSan reports become findings; leaks are checked after each input (the process's own exit is
# not: objects still waiting for events then are left on purpose, see fuzz/fuzzsupport.h).
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"

run_one() {
  local name="$1" short="${1#fuzz_}"
  local corpus="$out/corpus-$short"
  mkdir -p "$corpus"
  local seeds=()
  [ -d "fuzz/seeds/$short" ] && seeds+=("fuzz/seeds/$short")
  for sub in ${fixture_seeds[$name]:-}; do
    [ -d "$fixtures/$sub" ] && seeds+=("$fixtures/$sub")
  done
  # A finding ends that target's run; its input is saved under fuzz/crashes/.
  "build-fuzz/bin/$name" "$corpus" "${seeds[@]}" \
    -max_total_time=$((minutes * 60)) -max_len="${max_len[$name]:-4096}" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$root/fuzz/crashes/$short-" -close_fd_mask=1 \
    >"$out/$short.log" 2>&1 || true
}

running=0
for name in "${targets[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

report() {
  printf '%-28s %12s %9s %8s %8s  %s\n' target executions exec/s cov ft findings
  for name in "$@"; do
    local short="${name#fuzz_}" log
    log="$out/${short}.log"
    # Counts from libFuzzer's final statistics and its last status line; no match leaves "?".
    local execs rate cov ft findings kinds
    execs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | tail -1 | awk '{print $2}' || true)
    rate=$(grep -oE 'stat::average_exec_per_sec: *[0-9]+' "$log" | tail -1 | awk '{print $2}' || true)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}' || true)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | awk '{print $2}' || true)
    findings=$(grep -o 'Test unit written to [^ ]*' "$log" | sed 's/.*\///' | sort -u | tr '\n' ' ' || true)
    kinds=$(grep -oE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer|UndefinedBehaviorSanitizer)[^(]*|runtime error: [^,]*' "$log" \
              | sort | uniq -c | tr -s ' ' | tr '\n' ';' || true)
    printf '%-28s %12s %9s %8s %8s  %s\n' "$name" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${findings:-none} ${kinds}"
  done
  echo "logs: $out"
}
report "${targets[@]}"
