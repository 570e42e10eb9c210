#!/usr/bin/env bash
# Installs the dependencies, builds the program and starts it from the build folder.
#   scripts/run.sh           the program against its built-in servers
#   scripts/run.sh --demo    a local demo service on 127.0.0.1, and the program against it
# Any further arguments go to the program. Without a display the program runs under xvfb-run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh

demo=0
args=()
for arg in "$@"; do
  if [ "$arg" = "--demo" ]; then demo=1; else args+=("$arg"); fi
done

if [ "$demo" -eq 1 ]; then
  # A build of its own that fetches the rule sets from the demo service, with the stand-ins of
  # the service, the proxy core and the speed-test tool. The fixed port keeps the addresses
  # that the demo's runtime folder remembers valid from one run to the next.
  build_dir=build/demo
  QUORVANE_BUILD_TARGETS=quorvane_test_tools bash scripts/build.sh "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORVANE_SANITIZE=OFF -DQUORVANE_BUILD_BENCHMARKS=OFF -DQUORVANE_RULESET_HOST=http://127.0.0.1:47811
else
  build_dir=build/plain
  bash scripts/build.sh "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_SANITIZE=OFF
fi

launch=("$build_dir/Quorvane" "${args[@]}")
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  launch=(xvfb-run -a -s "-screen 0 1280x900x24" "${launch[@]}")
fi

if [ "$demo" -eq 1 ]; then
  exec bash "$root/scripts/demo.sh" "$build_dir" "${launch[@]}"
fi
exec "${launch[@]}"
