#!/usr/bin/env bash
# Installs the dependencies, then builds twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite in each build; then builds the
# Windows program and runs its tests under Wine (scripts/windows.sh). The tests run where
# nothing can leave the machine (scripts/offline.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh
source scripts/offline.sh

jobs=$(nproc)
status=0
run_suite() {
  local dir=$1
  shift
  echo "== build $dir =="
  bash scripts/build.sh "$dir" "$@"
  echo "== test $dir =="
  (cd "$dir" && offline ctest --output-on-failure --parallel "$jobs" --timeout 600) || status=1
}

run_suite build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_SANITIZE=OFF
run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=ON

echo "== Windows build and its tests under Wine =="
bash scripts/windows.sh || status=1

if [ "$status" -ne 0 ]; then
  echo "Some tests failed." >&2
fi
exit "$status"
