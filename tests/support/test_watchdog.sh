#!/usr/bin/env bash
# Watches one test process, given by its id. Each line on descriptor 3, "<seconds> <what runs
# now>", gives the process that long from now. When the time passes, the stacks of all its
# threads are printed and the process is ended, so that a hang leaves a diagnosis well before
# CTest's own time-out. End of input means the process has ended, and so does the watchdog.
set -u
# Detached: the watchdog must not count among the test process's children.
if [[ ${2-} != --detached ]]; then
  bash "$0" "$1" --detached &
  exit 0
fi
pid=$1
limit=0
what="start-up"
deadline=
# Seconds since boot: a clock that the wall-clock time cannot move.
now() {
  local up
  read -r up _ < /proc/uptime
  echo "${up%.*}"
}
while :; do
  if [[ -n $deadline ]]; then
    remaining=$((deadline - $(now)))
    ((remaining > 0)) || break
    read -r -u 3 -t "$remaining" line
  else
    read -r -u 3 line
  fi
  status=$?
  if ((status > 128)); then continue; fi  # timed out or interrupted: the loop's head decides
  if ((status != 0)); then exit 0; fi     # end of input: the process is gone
  limit=${line%% *}
  what=${line#* }
  deadline=$(($(now) + limit))
done

exec >&2
echo "=== Test watchdog: \"$what\" is still running after ${limit} s; the threads of process $pid: ==="
if ! timeout 120 gdb -nx -batch -p "$pid" -ex "set pagination off" -ex "thread apply all bt" 2>&1; then
  # No debugger could attach: at least where each thread waits.
  for task in /proc/"$pid"/task/*; do
    echo "thread ${task##*/} ($(cat "$task/comm" 2>/dev/null)): waits in $(cat "$task/wchan" 2>/dev/null)"
  done
fi
echo "=== Test watchdog: ending process $pid ==="
kill -ABRT "$pid" 2>/dev/null || exit 0
for _ in {1..20}; do
  sleep 0.5
  kill -0 "$pid" 2>/dev/null || exit 0
done
kill -KILL "$pid" 2>/dev/null
exit 0
