#!/usr/bin/env bash
# Runs the program against a local demo service:
#   scripts/demo.sh <build-dir> <launch command...>
# Starts the service stand-in (built with the tests) on 127.0.0.1 with a few demo nodes, an
# account, ads and the rule sets, points the program at it through QUORVANE_SERVER_OVERRIDE,
# and stops the stand-in when the program ends. The demo keeps its own runtime folder and runs
# a copy of the program from a demo install folder whose core/ holds the stand-ins of the proxy
# core and of the speed-test tool, so that connecting and the preferred-address search work on
# loopback too. In the launch command, <build-dir>/Quorvane stands for that copy.
# The build must fetch its rule sets from the demo service (QUORVANE_RULESET_HOST set to
# http://127.0.0.1:<port>, as scripts/run.sh --demo configures it): the service listens on
# that port, and nothing of the demo leaves the machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:?build directory}" && pwd)
shift
ruleset_host=$(sed -n 's/^QUORVANE_RULESET_HOST:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)
if [[ ! "$ruleset_host" =~ ^http://127\.0\.0\.1:([0-9]+)$ ]]; then
  echo "demo: $build_dir fetches its rule sets from '${ruleset_host:-?}', not from a demo service on 127.0.0.1;" >&2
  echo "demo: configure it with -DQUORVANE_RULESET_HOST=http://127.0.0.1:<port> (scripts/run.sh --demo does)" >&2
  exit 1
fi
service_port=${BASH_REMATCH[1]}
tools="$build_dir/tests/tools"
standin="$tools/service_standin"
for tool in "$standin" "$tools/singbox_standin" "$tools/cfst"; do
  if [ ! -x "$tool" ]; then
    echo "demo: $tool is missing; build with the tests" >&2
    exit 1
  fi
done

install="$build_dir/demo-install"
rm -rf "$install"
mkdir -p "$install"
cp -a "$build_dir/Quorvane" "$build_dir/docs" "$build_dir/quorvane" "$build_dir/core" "$install/"
cp "$tools/singbox_standin" "$install/core/sing-box"
cp "$tools/cfst" "$install/core/cfst"
# The speed-test stand-in's run: its two stages with progress, then a result with a preferred
# address.
export QUORVANE_CFST_SCRIPT="$install/cfst-demo.json"
cp "$root/scripts/demo/cfst-script.json" "$QUORVANE_CFST_SCRIPT"
launch=()
for word in "$@"; do
  if [ "$(realpath -m -- "$word" 2>/dev/null)" = "$build_dir/Quorvane" ]; then
    launch+=("$install/Quorvane")
  else
    launch+=("$word")
  fi
done
set -- "${launch[@]}"

work=$(mktemp -d)
port_file="$work/port"
standin_pid=
cleanup() {
  if [ -n "$standin_pid" ]; then
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# The service takes the rule-set host's port; when that is taken, any free port, and the
# rule-set updates of this run fail on loopback.
"$standin" --demo --port "$service_port" --port-file "$port_file" &
standin_pid=$!
for _ in $(seq 100); do
  [ -s "$port_file" ] && break
  if ! kill -0 "$standin_pid" 2>/dev/null; then
    echo "demo: the service stand-in did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$port_file" ]; then
  echo "demo: the service stand-in did not start" >&2
  exit 1
fi
if [ "$(cat "$port_file")" != "$service_port" ]; then
  echo "demo: port $service_port is taken; rule-set updates will fail in this run" >&2
fi

export QUORVANE_SERVER_OVERRIDE="http://127.0.0.1:$(cat "$port_file")"
export QUORVANE_RUNTIME_ROOT="${QUORVANE_RUNTIME_ROOT:-$build_dir/demo-runtime}"
# The proxy core stand-in: ready at once, serving an HTTP proxy on the configuration's port.
mkdir -p "$QUORVANE_RUNTIME_ROOT/core"
printf 'serve\nprint sing-box started\nhang\n' > "$QUORVANE_RUNTIME_ROOT/core/standin-script.txt"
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
