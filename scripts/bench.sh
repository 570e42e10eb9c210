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

for bench in "$benches"/bench_*_bench; do
  name=$(basename "$bench")
  [ "$name" = bench_first_frame_bench ] && continue  # a program of its own, below
  echo
  echo "== $name =="
  "$bench" --benchmark_counters_tabular=true ${filter:+--benchmark_filter="$filter"}
done
if [ -z "$filter" ]; then
  echo
  echo "== bench_first_frame_bench =="
  xvfb-run -a -s "-screen 0 1280x1024x24" "$benches/bench_first_frame_bench"
fi
