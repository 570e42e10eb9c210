#!/usr/bin/env bash
# Builds the program and its benchmarks and runs every benchmark, printing the figures:
#   scripts/bench.sh [build-dir] [benchmark filter]
# The window benchmarks run offscreen; the first-frame benchmark runs the program under
# xvfb-run. Figures are times on this machine: compare them side by side, in one run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build_dir=${1:-build/plain}
filter=${2:-}
bash scripts/deps.sh

bash scripts/build.sh "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_SANITIZE=OFF -DQUORVANE_BUILD_BENCHMARKS=ON
benches="$build_dir/tests"

run() {
  local name=$1
  shift
  echo
  echo "== $name =="
  "$benches/$name" --benchmark_counters_tabular=true ${filter:+--benchmark_filter="$filter"} "$@"
}

run bench_window_bench
run bench_window_background_bench
run bench_latency_bench
run bench_sync_payload_bench
run bench_proxy_core_bench
if [ -z "$filter" ]; then
  echo
  echo "== bench_first_frame_bench =="
  xvfb-run -a -s "-screen 0 1280x1024x24" "$benches/bench_first_frame_bench"
fi
