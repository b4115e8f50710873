#!/usr/bin/env bash
# Interrupts console_event_probe (given as the command that starts it, emulator first if any)
# twice, as a person pressing Ctrl+C twice would: the first interrupt reaches its handler on a
# thread of its own, the second, with no handler left, ends the process.
set -u
set -m  # a background job of its own, so the interrupt is not ignored on its way in
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" >"$out" 2>&1 &
pid=$!

# Waits at most two minutes (a fresh Wine prefix is made on first use) for a line.
await() {
  for _ in $(seq 1200); do
    grep -q "$1" "$out" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "$1" "$out"
}

fail() {
  echo "console events: $1"
  cat "$out"
  kill -KILL "$pid" 2>/dev/null
  exit 1
}

await '^ready' || fail "the probe did not start"
kill -INT "$pid"
await '^waiting' || fail "the first interrupt did not reach the handler"
grep -q '^event 0 on its own thread' "$out" || fail "the handler saw the wrong event or thread"
kill -INT "$pid"
wait "$pid"
status=$?
# The exit code is not checked: Windows ends with STATUS_CONTROL_C_EXIT, Wine 8 with 0.
grep -q '^survived' "$out" && fail "the second interrupt did not end the process"
echo "console events: interrupt handled on its own thread, second interrupt ended the process ($status)"
