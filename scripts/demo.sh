#!/usr/bin/env bash
# Runs the program against a local demo service:
#   scripts/demo.sh <build-dir> <launch command...>
# Starts the service stand-in (built with the tests) on a free port of 127.0.0.1 with a few
# demo nodes, an account and ads, points the program at it through QUORVANE_SERVER_OVERRIDE,
# and stops the stand-in when the program ends. The demo keeps its own runtime folder and runs
# a copy of the program from a demo install folder whose core/ holds the stand-ins of the proxy
# core and of the speed-test tool, so that connecting and the preferred-address search work on
# loopback too. In the launch command, <build-dir>/Quorvane stands for that copy.
set -euo pipefail
build_dir=$(cd "${1:?build directory}" && pwd)
shift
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
# The speed-test stand-in's run: progress lines, then a result with two preferred addresses.
export QUORVANE_CFST_SCRIPT="$install/cfst-demo.json"
cat > "$QUORVANE_CFST_SCRIPT" <<'JSON'
{"steps": [
  {"print": "Testing latency of the candidate addresses...\n"}, {"sleep": 1},
  {"print": "200 / 400\r"}, {"sleep": 1}, {"print": "400 / 400\n"},
  {"print": "Testing download speed...\n"}, {"sleep": 1},
  {"write_result": "IP 地址,已发送,已接收,丢包率,平均延迟,下载速度 (MB/s),地区码\n127.0.0.1,4,4,0.00,1.20,12.50,NRT\n"},
  {"print": "Results written to result.csv\n"},
  {"exit": 0}
]}
JSON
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
# A fixed port keeps the addresses that the demo's runtime folder remembers valid from one run
# to the next; when it is taken, any free port serves.
start_standin() {
  rm -f "$port_file"
  "$standin" --demo --port "$1" --port-file "$port_file" &
  standin_pid=$!
  for _ in $(seq 100); do
    [ -s "$port_file" ] && return 0
    kill -0 "$standin_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
cleanup() {
  kill "$standin_pid" 2>/dev/null || true
  wait "$standin_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
if ! start_standin 47811 && ! start_standin 0; then
  echo "demo: the service stand-in did not start" >&2
  exit 1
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
