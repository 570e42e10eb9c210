# Defines `offline <command> [arguments...]`, which runs a command where nothing can leave the
# machine: in a network namespace of its own that holds only loopback, brought up. A test that
# reaches an outside address or asks the resolver for a name then fails at once instead of
# leaking. Making the namespace needs root (unshare -n); elsewhere the command runs with the
# machine's network, and `offline` says so. Inside, QUORVANE_TESTS_OFFLINE=1 tells the tests
# where they run.
#   source scripts/offline.sh
offline() {
  local reason=
  if [ "$(id -u)" -ne 0 ]; then
    reason="not root"
  elif ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
    reason="unshare or ip missing"
  elif ! unshare -n true 2>/dev/null; then
    reason="unshare -n refused"
  fi
  if [ -n "$reason" ]; then
    echo "offline: no network namespace ($reason): $1 runs with the machine's network" >&2
    "$@"
    return
  fi
  unshare -n -- bash -c 'ip link set lo up && export QUORVANE_TESTS_OFFLINE=1 && "$@"' offline "$@"
}
