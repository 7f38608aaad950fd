#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) over the sources with the build's compile commands.
# Not part of CI: a finding is a place to look, not a failure. Needs a configured build/ (run
# scripts/build.sh first) and clang-tidy (apt-get install clang-tidy).
# Usage: scripts/tidy.sh [path regex ...]   e.g. scripts/tidy.sh 'tools/' 'app/ui/'
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
[ -f build/compile_commands.json ] || { echo "no build/compile_commands.json: run scripts/build.sh first" >&2; exit 2; }
command -v run-clang-tidy >/dev/null || { echo "run-clang-tidy not found: apt-get install clang-tidy" >&2; exit 2; }
# clang does not know GCC's -fcoroutines (C++20 turns coroutines on for it anyway): a copy of the
# compile commands without it.
db=$(mktemp -d)
trap 'rm -rf "$db"' EXIT
sed 's/ -fcoroutines//g' build/compile_commands.json >"$db/compile_commands.json"
# Generated sources (moc, resources) are not ours to fix.
filters=("$@")
[ ${#filters[@]} -gt 0 ] || filters=("$root/(app|platform|TolkaCore|AttributedStringDecoderLib|ContactsExporterLib|GetLocalUserLib|tools|tests|bench)/")
findings=$(for filter in "${filters[@]}"; do
  run-clang-tidy -quiet -j "${TIDY_JOBS:-2}" -p "$db" "$filter" 2>/dev/null || true
done | sed 's/\x1b\[[0-9;]*m//g' | grep -E '^[^ ].*: (warning|error): ' | grep -v '/build/' | sort -u || true)
[ -n "$findings" ] && echo "$findings"
echo "clang-tidy: $(printf '%s' "$findings" | grep -c . || true) findings"
