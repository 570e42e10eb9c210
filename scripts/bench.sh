#!/usr/bin/env bash
# Builds the program and its benchmarks and runs every benchmark, printing the figures:
#   scripts/bench.sh [build-dir] [benchmark filter]
# The window benchmarks run twice: offscreen, and on a display (xvfb-run, QT_QPA_PLATFORM=xcb),
# where the window is drawn as the user sees it; the first switch to each script runs in a
# process of its own for each node count. The first-frame benchmark runs the program under
# xvfb-run. Figures are times on this machine: compare them side by side, in one run.
#
# QUORVANE_BENCH_BEFORE=<build dir of another version, built with these benchmark sources>
# compares: each benchmark of that build runs right before the same one of this build, and the
# first-frame benchmark starts the two programs in turns.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build_dir=${1:-build/plain}
filter=${2:-}
before=${QUORVANE_BENCH_BEFORE:-}
bash scripts/deps.sh

bash scripts/build.sh "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_SANITIZE=OFF -DQUORVANE_BUILD_BENCHMARKS=ON

builds=("$build_dir")
[ -n "$before" ] && builds=("$before" "$build_dir")
display=(xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb)

# run <label> <benchmark name> <launcher...> -- <benchmark arguments...>
run() {
  local label=$1 name=$2
  shift 2
  local launcher=()
  while [ "$1" != -- ]; do launcher+=("$1"); shift; done
  shift
  for build in "${builds[@]}"; do
    echo
    echo "== $name, $label${before:+ [$build]} =="
    if [ -x "$build/tests/$name" ]; then
      "${launcher[@]}" "$build/tests/$name" --benchmark_counters_tabular=true "$@"
    else
      echo "not built there"
    fi
  done
}

for bench in "$build_dir"/tests/bench_*_bench; do
  name=$(basename "$bench")
  [ "$name" = bench_first_frame_bench ] && continue  # a program of its own, below
  case $name in
    bench_window_bench | bench_window_background_bench)
      window_filter=${filter:-.}
      # The first switch to a script is measured alone, below.
      [ -z "$filter" ] && [ "$name" = bench_window_bench ] && window_filter=-BM_FirstSwitchToScript
      run offscreen "$name" env QT_QPA_PLATFORM=offscreen -- --benchmark_filter="$window_filter"
      run "on a display" "$name" "${display[@]}" -- --benchmark_filter="$window_filter"
      ;;
    *)
      run offscreen "$name" env -- ${filter:+--benchmark_filter="$filter"}
      ;;
  esac
done
if [ -z "$filter" ]; then
  for nodes in 100 1000 10000; do
    run "on a display, first switch to each script" bench_window_bench "${display[@]}" -- \
      --benchmark_filter="BM_FirstSwitchToScript/$nodes/"
  done
fi
if [ -z "$filter" ]; then
  echo
  echo "== bench_first_frame_bench =="
  xvfb-run -a -s "-screen 0 1280x1024x24" "$build_dir/tests/bench_first_frame_bench" 9 ${before:+"$before/Quorvane"}
fi
