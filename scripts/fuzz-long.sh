#!/usr/bin/env bash
# Long fuzzing runs: scripts/fuzz-long.sh TARGET|all [SECONDS]   (default 600 s each)
# Builds the fuzzers with clang in build/fuzz (ORL_BUILD_ROOT moves it), then runs the target,
# or all of them side by side, for SECONDS each. New inputs go to the build tree's corpus; a
# crash leaves its input in build/fuzz/fuzz/work/TARGET/artifacts/ — fix the bug, then keep
# the input as fuzz/corpus/TARGET/regression-<what> so every smoke run replays it.
# Prints each target's executions and speed; exits non-zero when any target failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORL_BUILD_ROOT:-$root/build}/fuzz
targets=(tpkt_framer_fuzz envelope_open_fuzz request_path_fuzz profile_fuzz list_option_fuzz)
declare -A max_len=([tpkt_framer_fuzz]=140000 [envelope_open_fuzz]=9000 [request_path_fuzz]=9000
                    [profile_fuzz]=8192 [list_option_fuzz]=1024)

wanted=${1:-}
seconds=${2:-600}
if [ -z "$wanted" ] || ! [[ $seconds =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz-long.sh TARGET|all [SECONDS]   targets: ${targets[*]}" >&2
  exit 2
fi
if [ "$wanted" = all ]; then
  run=("${targets[@]}")
elif [ -n "${max_len[$wanted]:-}" ]; then
  run=("$wanted")
else
  echo "fuzz-long: unknown target '$wanted' (${targets[*]})" >&2
  exit 2
fi

mkdir -p "$build"
if ! { cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
         -DORL_FUZZ=ON && cmake --build "$build" -j "$(nproc)" --target orl_fuzzers; } \
     >"$build/build.log" 2>&1; then
  tail -n 40 "$build/build.log" >&2  # the build's errors
  exit 1
fi

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
pids=()
for target in "${run[@]}"; do
  work=$build/fuzz/work/$target
  mkdir -p "$work/corpus" "$work/artifacts"
  (cd "$work" && "$build/bin/$target" -max_total_time="$seconds" -max_len="${max_len[$target]}" \
     -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
     "$work/corpus" "$root/fuzz/corpus/$target" >"$work/long.log" 2>&1) &
  pids+=($!)
done

status=0
for i in "${!run[@]}"; do
  target=${run[$i]}
  log=$build/fuzz/work/$target/long.log
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; status=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  corpus=$(find "$build/fuzz/work/$target/corpus" -mindepth 1 -maxdepth 1 | wc -l)
  echo "$target: $result, ${runs:-?} executions in ${seconds}s (${speed:-?}/s), $corpus new corpus inputs"
  if [ "$result" != ok ]; then
    grep -E 'invariant broken|ERROR:|SUMMARY:|Test unit written' "$log" | head -n 8
  fi
done
exit $status
