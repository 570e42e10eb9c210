#!/usr/bin/env bash
# Runs the program against a local demo service:
#   scripts/demo.sh <build-dir> <launch command...>
# Starts the service stand-in (built with the tests) on a free port of 127.0.0.1 with a few
# demo nodes, an account and ads, points the program at it through QUORVANE_SERVER_OVERRIDE,
# and stops the stand-in when the program ends. The demo keeps its own runtime folder.
set -euo pipefail
build_dir=${1:?build directory}
shift
standin="$build_dir/tests/tools/service_standin"
if [ ! -x "$standin" ]; then
  echo "demo: $standin is missing; build with the tests" >&2
  exit 1
fi

work=$(mktemp -d)
port_file="$work/port"
"$standin" --demo --port-file "$port_file" &
standin_pid=$!
cleanup() {
  kill "$standin_pid" 2>/dev/null || true
  wait "$standin_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for _ in $(seq 100); do
  [ -s "$port_file" ] && break
  if ! kill -0 "$standin_pid" 2>/dev/null; then
    echo "demo: the service stand-in did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$port_file" ]; then
  echo "demo: the service stand-in did not report its port" >&2
  exit 1
fi

export QUORVANE_SERVER_OVERRIDE="http://127.0.0.1:$(cat "$port_file")"
export QUORVANE_RUNTIME_ROOT="${QUORVANE_RUNTIME_ROOT:-$(cd "$build_dir" && pwd)/demo-runtime}"
echo "demo: service on $QUORVANE_SERVER_OVERRIDE, runtime folder $QUORVANE_RUNTIME_ROOT"

# The program runs in a process group of its own (with xvfb-run that is several processes),
# so that a signal to this script ends all of it and the stand-in is still stopped afterwards.
setsid "$@" &
app_pid=$!
trap 'kill -TERM -- "-$app_pid" 2>/dev/null || true' INT TERM
while true; do
  status=0
  wait "$app_pid" || status=$?
  kill -0 "$app_pid" 2>/dev/null || break
done
exit "$status"
