#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh <build-dir> [extra cmake arguments...]
# QUORVANE_BUILD_TARGETS (space-separated) builds those targets only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:?build directory}
shift
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build_dir" "${generator[@]}" "$@"
else
  cmake -S "$root" -B "$build_dir" "$@" >/dev/null
fi
# CMake's moc step misses a Qt header that appears in an existing build tree (sources are
# globbed); when the set of such headers changes, let it start over.
qt_headers=$(cd "$root" && grep -rl --include='*.h' -e Q_OBJECT src tests | sort | sha1sum)
stamp="$build_dir/.qt-headers"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" != "$qt_headers" ]; then
  find "$build_dir" -type d -name '*_autogen' -prune -exec rm -rf {} +
  find "$build_dir" -path '*_autogen.dir/ParseCache.txt' -delete
fi
read -ra targets <<< "${QUORVANE_BUILD_TARGETS:-}"
cmake --build "$build_dir" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" ${targets[@]+--target "${targets[@]}"}
echo "$qt_headers" > "$stamp"
