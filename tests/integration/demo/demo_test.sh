#!/usr/bin/env bash
# scripts/demo as a new user runs it, from the built tree given, twice (the second run finds
# everything the first one kept), then scripts/demo stop: the machines end up doing what they
# were told, and no process the demo recorded is left running.
#
#   demo_test.sh <build directory>
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
export VESK_DEMO_BUILT=$1
VESK_DEMO_DIR=$(mktemp -d -t vesk-demo.XXXXXX)
export VESK_DEMO_DIR
# PostgreSQL and RabbitMQ run as their own users: they must reach their directories.
chmod 755 "$VESK_DEMO_DIR"
trap '"$repo/scripts/demo" stop >/dev/null 2>&1 || true; rm -rf -- "$VESK_DEMO_DIR"' EXIT

failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# The ids of every process the demo recorded: its own, the RabbitMQ it started, the PostgreSQL.
recorded() {
  [[ -f "$VESK_DEMO_DIR/pids" ]] && awk '{print $2}' "$VESK_DEMO_DIR/pids"
  [[ -f "$VESK_DEMO_DIR/rabbitmq.state" ]] &&
    sed -n 's/^\(EPMD_PID\|RABBIT_LAUNCHER_PID\|RABBIT_PID\)=\([0-9]*\)$/\2/p' "$VESK_DEMO_DIR/rabbitmq.state"
  [[ -f "$VESK_DEMO_DIR/postgres/postmaster.pid" ]] && head -n1 "$VESK_DEMO_DIR/postgres/postmaster.pid"
  return 0
}

pids=()
for run in first second; do
  if ! "$repo/scripts/demo" >"$VESK_DEMO_DIR/$run.out" 2>&1; then
    fail "the $run run of scripts/demo failed"
    cat "$VESK_DEMO_DIR/$run.out" >&2
    exit 1
  fi
  out=$(<"$VESK_DEMO_DIR/$run.out")
  for want in '$ vesk-controller push web --wait 30s' 'web applied it' '$ vesk-controller push --behind' \
    'the board: http://127.0.0.1:'; do
    [[ "$out" == *"$want"* ]] || fail "the $run run did not show \"$want\""
  done
  # Green at the end, after the change was pushed.
  tail -n 5 "$VESK_DEMO_DIR/$run.out" | grep -q 'all doing what they were told' ||
    fail "the $run run did not end with every machine doing what it was told"
  grep -q '^database_password = … (opened by the agent; not shown)$' "$VESK_DEMO_DIR/$run.out" ||
    fail "the $run run did not show the file the agent wrote with its secret kept out of sight"
  [[ $(awk '{print $1}' "$VESK_DEMO_DIR/pids" | sort | tr '\n' ' ') == "agent-db agent-edge agent-web board serve " ]] ||
    fail "the $run run recorded $(awk '{print $1}' "$VESK_DEMO_DIR/pids" | tr '\n' ' ')"
  mapfile -t -O "${#pids[@]}" pids < <(recorded)
done

"$repo/scripts/demo" stop >"$VESK_DEMO_DIR/stop.out" 2>&1 || fail "scripts/demo stop failed"
for pid in "${pids[@]}"; do
  [[ "$pid" =~ ^[0-9]+$ ]] || continue
  if [[ -e /proc/$pid ]] && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null; then
    fail "process $pid ($(cat "/proc/$pid/comm" 2>/dev/null)) is still running after scripts/demo stop"
  fi
done
# The data stays: a third run would find it.
[[ -f "$VESK_DEMO_DIR/postgres/PG_VERSION" && -s "$VESK_DEMO_DIR/machines/web/state/joined.json" ]] ||
  fail "scripts/demo stop did not keep the data"
exit "$failed"
