#!/usr/bin/env bash
# Installs what is missing, builds (warnings as errors), and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh -DVELTO_WERROR=ON
cd build
ctest --output-on-failure -j2 --timeout 600 "$@"
