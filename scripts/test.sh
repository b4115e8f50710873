#!/usr/bin/env bash
# The project's test command: installs what is missing, then builds and tests
#   build/linux  native, AddressSanitizer + UndefinedBehaviorSanitizer, every test
#   build/win    32-bit Windows cross build, every test under Wine
#   build/tsan   native, ThreadSanitizer, the tests labelled "threads"
#   build/fuzz   native with clang: the fuzzers, each run briefly on its corpus (label "fuzz")
#   build/tsa    native with clang and its thread-safety analysis: the lock rules, built only
#   package      the packages from release trees of their own (scripts/package.sh, in
#                build/package-win and build/package-linux), unpacked and run as installed
# Before the builds: the layer check (scripts/check_layers.py), the sources' format
# (clang-format) and the scripts' (shellcheck); a failing step fails the run.
# Usage: scripts/test.sh [linux] [win] [tsan] [fuzz] [tsa] [package]   (no names: all six)
# ORL_BUILD_ROOT puts the trees elsewhere than build/ (for several checkouts at once).
# Exits non-zero when any build or test failed; the other builds still run.
set -uo pipefail
# Undefined behaviour fails the test that shows it, instead of only printing a line.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
root=$(cd "$(dirname "$0")/.." && pwd)
builds=${ORL_BUILD_ROOT:-$root/build}
jobs=$(nproc)
summary=()
passed=0
failed=0
status=0

# Wine keeps a server per prefix alive after the tests; it must not outlive this run.
# shellcheck disable=SC2317  # called by the EXIT trap, which shellcheck does not follow
stop_wine() {
  local prefix
  for prefix in "$builds"/win/wineprefix*/ "$builds"/win/wineprefixes/*/ \
                "$builds"/package-test/wineprefix/; do
    [ -d "$prefix" ] && WINEPREFIX="${prefix%/}" wineserver -k >/dev/null 2>&1
  done
  return 0
}
trap stop_wine EXIT

note_failure() {
  summary+=("$1")
  status=1
}

# compile NAME CMAKE-ARGS...: configures and builds the tree; false when it cannot be tested.
compile() {
  local name=$1 log
  shift
  log=$(mktemp)
  echo "=== $name: configure and build"
  # Warnings in our own code fail the build here, not only in review.
  if ! cmake -S "$root" -B "$builds/$name" -DORL_WERROR=ON "$@" >"$log" 2>&1; then
    tail -n 60 "$log"
    note_failure "$name: CONFIGURE FAILED"
    rm -f "$log"
    return 1
  fi
  # Keep going past a failing target: the tests of everything else still run. The build
  # tool spells it in its own way, so it is chosen by the tree's generator.
  local keep_going=() target=()
  case $(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$builds/$name/CMakeCache.txt") in
    Ninja*) keep_going=(-- -k 0) ;;
    "Unix Makefiles" | "MinGW Makefiles" | "MSYS Makefiles") keep_going=(-- -k) ;;
  esac
  # build_target, when set, limits the build to that target and what it needs.
  [ -n "${build_target:-}" ] && target=(--target "$build_target")
  if ! cmake --build "$builds/$name" -j "$jobs" "${target[@]}" "${keep_going[@]}" \
      >>"$log" 2>&1; then
    # The build's log without its progress lines ("[ 42%] Building ...", "[7/300] ...").
    grep -vE '^\[ *[0-9]+%\]|^\[[0-9]+/[0-9]+\] |^(Built target|Building|Linking|Scanning) ' \
      "$log" | tail -n 60
    note_failure "$name: BUILD FAILED (errors above; its other tests ran)"
  fi
  rm -f "$log"
}

# run_tests NAME CTEST-ARGS...: runs the tree's tests and counts them.
run_tests() {
  local name=$1 log line rc
  shift
  log=$(mktemp)
  echo "=== $name: ctest $*"
  (cd "$builds/$name" && ctest --output-on-failure -j8 "$@") 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  # A test that failed and was run again (--repeat until-pass) passed only the second time
  # when it is not in ctest's closing list of failures ("  3 - name (Failed)"): flaky.
  local tried failing flaky=() once
  mapfile -t tried < <(grep -E 'Test +#[0-9]+: [^ ]+ .*\*\*\*' "$log" |
                       sed -E 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/' | sort -u)
  failing=$(sed -n '/^The following tests FAILED:/,$p' "$log" |
            sed -nE 's/^\s+[0-9]+ - ([^ ]+) .*/\1/p')
  for once in "${tried[@]}"; do
    grep -qxF "$once" <<<"$failing" || flaky+=("$once")
  done
  rm -f "$log"
  [ ${#flaky[@]} -gt 0 ] && summary+=("$name: passed only when run again (flaky): ${flaky[*]}")
  if [ -z "$line" ]; then
    note_failure "$name: NO TEST RAN"
    return
  fi
  local fails total
  fails=$(sed -E 's/.* ([0-9]+) tests failed out of.*/\1/' <<<"$line")
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + total - fails))
  failed=$((failed + fails))
  if [ "$rc" -ne 0 ]; then note_failure "$name: TESTS FAILED ($line)"; else summary+=("$name: $line"); fi
}

# run_package: makes the packages and checks them as an administrator would use them.
run_package() {
  local log rc total fails
  echo "=== package: scripts/package.sh, packaging/package_test.py"
  if ! ORL_BUILD_ROOT="$builds" ORL_JOBS="$jobs" bash "$root/scripts/package.sh"; then
    note_failure "package: PACKAGING FAILED"
    return
  fi
  log=$(mktemp)
  python3 "$root/packaging/package_test.py" --packages "$builds/packages" \
    --work "$builds/package-test" --win-tree "$builds/package-win" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  total=$(sed -nE 's/^Ran ([0-9]+) tests? in .*/\1/p' "$log")
  # unittest's "FAILED (failures=1, errors=2)": the sum of its counts.
  fails=$(grep -E '^FAILED \(' "$log" | grep -oE '[0-9]+' | awk '{ n += $1 } END { print n + 0 }')
  rm -f "$log"
  if [ -z "$total" ]; then
    note_failure "package: NO TEST RAN"
    return
  fi
  passed=$((passed + total - fails))
  failed=$((failed + fails))
  if [ "$rc" -ne 0 ]; then
    note_failure "package: TESTS FAILED ($fails of $total)"
  else
    summary+=("package: $total tests passed")
  fi
}

wanted=("$@")
[ ${#wanted[@]} -eq 0 ] && wanted=(win linux tsan fuzz tsa package)
for name in "${wanted[@]}"; do
  case $name in
    linux | win | tsan | fuzz | tsa | package) ;;
    *) echo "test: unknown build '$name' (linux, win, tsan, fuzz, tsa, package)"; exit 2 ;;
  esac
done
# Windows first, in whatever order the builds were named: the native tests also run the
# Windows programs under Wine (the end-to-end tests' service, the envelope exchange).
builds_wanted=()
for name in win linux tsan fuzz tsa package; do
  [[ " ${wanted[*]} " == *" $name "* ]] && builds_wanted+=("$name")
done
# Given either way: the native tree's cache would keep an earlier run's Windows tree.
windows_build=(-DORL_WINDOWS_BUILD_DIR=)

if [ "$(id -u)" -eq 0 ]; then
  bash "$root/scripts/setup.sh" || exit 1
else
  bash "$root/scripts/setup.sh" || echo "test: continuing without installing (not root)"
fi

# The layers of docs/architecture.md, which the shared include root cannot enforce; first
# the check itself on planted includes it must refuse.
echo "=== layers"
if ! python3 "$root/scripts/check_layers.py" --self-test; then
  note_failure "layers: THE CHECK LETS PLANTED INCLUDES THROUGH"
elif ! python3 "$root/scripts/check_layers.py"; then
  note_failure "layers: INCLUDES OUT OF THEIR LAYER"
fi

# Every C/C++ source in the project's style (.clang-format), as clang-format -i leaves it.
echo "=== format"
sources=()
while IFS= read -r source; do
  [ -e "$root/$source" ] && sources+=("$source")  # not a file deleted but not yet committed
done < <(git -C "$root" ls-files '*.cpp' '*.h' '*.c' '*.cc' '*.hpp')
if ! command -v clang-format >/dev/null; then
  note_failure "format: clang-format NOT INSTALLED"
elif ! (cd "$root" && clang-format --dry-run -Werror "${sources[@]}"); then
  note_failure "format: SOURCES OUT OF STYLE (clang-format -i them)"
else
  echo "format: ${#sources[@]} files in style"
fi

# The shell scripts of scripts/, without a note from shellcheck.
echo "=== shellcheck"
scripts=()
for script in "$root"/scripts/*; do
  [ -f "$script" ] && head -n 1 "$script" | grep -qE '^#!.*[/ ](ba)?sh$' && scripts+=("$script")
done
if ! command -v shellcheck >/dev/null; then
  note_failure "shellcheck: shellcheck NOT INSTALLED"
elif ! shellcheck "${scripts[@]}"; then
  note_failure "shellcheck: NOTES ON scripts/ (above)"
else
  echo "shellcheck: ${#scripts[@]} scripts without a note"
fi

for name in "${builds_wanted[@]}"; do
  case $name in
    linux) compile linux -DORL_SANITIZE=address,undefined "${windows_build[@]}" && run_tests linux ;;
    # Wine 8's server has been seen to crash (SIGSEGV) under this suite's parallel load,
    # stranding the programs of its prefix: a test that fails is run once more, and the
    # summary below names every test that needed it.
    win) compile win -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" &&
           windows_build=(-DORL_WINDOWS_BUILD_DIR="$builds/win") &&
           run_tests win --timeout 300 --repeat until-pass:2 ;;
    tsan) compile tsan -DORL_SANITIZE=thread && run_tests tsan -L threads ;;
    # Only the fuzzers and what they load are built with clang; each smoke run first replays
    # its whole corpus, the crashes found earlier included.
    fuzz)
      build_target=orl_fuzzers compile fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DORL_FUZZ=ON && run_tests fuzz -L fuzz ;;
    # Building is the check: a member touched without the lock that guards it fails it.
    tsa)
      noted=${#summary[@]}
      compile tsa -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DORL_THREAD_SAFETY=ON &&
        [ ${#summary[@]} -eq "$noted" ] && summary+=("tsa: built, the lock rules hold") ;;
    package) run_package ;;
  esac
done

echo "=== summary"
printf '%s\n' "${summary[@]}"
echo "Total: $passed passed, $failed failed"
exit $status
