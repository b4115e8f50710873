#!/usr/bin/env bash
# The service under hostile load, one attack after another, against its goals.
#   scripts/attack.sh [--seconds N] [--attacks 1,2,3,4,5,6,7] [--addresses N] [--settle S]
#                     [--windows]
# Defaults: 10 s per attack (the idle-socket attack runs 15 s), all seven attacks, floods from
# 8 addresses, memory 2 s after each attack; about
# 2 minutes natively. Builds the native service without sanitizers in build/attack
# (ORL_BUILD_ROOT moves it) and runs tools/orl-attack against it; --windows also builds
# build/attack-win and attacks the Windows service under Wine, in a prefix of its own.
# Prints the table and the goals; exits non-zero when a goal was missed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
builds=${ORL_BUILD_ROOT:-$root/build}
args=()
windows=0
while [ $# -gt 0 ]; do
  case $1 in
    --seconds|--attacks|--addresses|--settle)
      [ $# -ge 2 ] || { echo "attack: $1 needs a value" >&2; exit 2; }
      args+=("$1" "$2"); shift 2 ;;
    --windows) windows=1; shift ;;
    *) echo "usage: scripts/attack.sh [--seconds N] [--attacks 1,2,3,4,5,6,7] [--addresses N]" \
            "[--settle S] [--windows]" >&2
       exit 2 ;;
  esac
done

# build DIR [CMAKE-ARGS...] -- TARGET...: a release tree of the targets; when it fails, the
# end of its log (DIR/build.log).
build() {
  local dir=$1 args=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
  shift
  mkdir -p "$dir"
  if ! { cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DORL_SANITIZE= "${args[@]}" &&
         cmake --build "$dir" -j "$(nproc)" --target "$@"; } >"$dir/build.log" 2>&1; then
    tail -n 40 "$dir/build.log" >&2
    return 1
  fi
}

build "$builds/attack" -- orl-attack || { echo "attack: the native build failed" >&2; exit 1; }
status=0
echo "=== attack: native service"
"$builds/attack/bin/orl-attack" "${args[@]}" || status=1

if [ $windows -eq 1 ]; then
  win=$builds/attack-win
  export WINEDEBUG=-all ORL_WINE_PREFIX=$win/wineprefixes/orl-attack
  trap 'WINEPREFIX="$ORL_WINE_PREFIX" wineserver -k >/dev/null 2>&1 || true' EXIT
  build "$win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -- orl_deployment ||
    { echo "attack: the Windows build failed" >&2; exit 1; }
  echo "=== attack: Windows service under Wine"
  "$builds/attack/bin/orl-attack" "${args[@]}" --windows "$win/bin" \
    --wine-run "$root/scripts/wine-run" --wine-prefix "$win/wineprefix" || status=1
fi
exit $status
