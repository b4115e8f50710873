#!/usr/bin/env bash
# The soak: the real service under hundreds of valid and hostile clients on loopback.
#   scripts/soak.sh [--seconds N] [--clients N] [--pause-ms N] [--windows]
# Defaults: 180 s, 500 clients, a mean pause of 100 ms between two steps of one client.
# Builds the native service without sanitizers in build/soak (ORL_BUILD_ROOT moves it) and
# runs tools/orl-soak against it; --windows also builds build/win and soaks the Windows
# service under Wine. Prints the figures; exits non-zero when any check failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
builds=${ORL_BUILD_ROOT:-$root/build}
args=()
windows=0
while [ $# -gt 0 ]; do
  case $1 in
    --seconds|--clients|--pause-ms)
      [ $# -ge 2 ] || { echo "soak: $1 needs a value" >&2; exit 2; }
      args+=("$1" "$2"); shift 2 ;;
    --windows) windows=1; shift ;;
    *) echo "usage: scripts/soak.sh [--seconds N] [--clients N] [--pause-ms N] [--windows]" >&2
       exit 2 ;;
  esac
done

# build DIR [CMAKE-ARGS...] -- TARGET...: the tree of the targets; when it fails, the end of
# its log (DIR/build.log).
build() {
  local dir=$1 args=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
  shift
  mkdir -p "$dir"
  if ! { cmake -S "$root" -B "$dir" "${args[@]}" &&
         cmake --build "$dir" -j "$(nproc)" --target "$@"; } >"$dir/build.log" 2>&1; then
    tail -n 40 "$dir/build.log" >&2
    return 1
  fi
}

build "$builds/soak" -- orl-soak || { echo "soak: the native build failed" >&2; exit 1; }
status=0
echo "=== soak: native service"
"$builds/soak/bin/orl-soak" "${args[@]}" || status=1

if [ $windows -eq 1 ]; then
  trap 'WINEPREFIX="$builds/win/wineprefix" wineserver -k >/dev/null 2>&1 || true' EXIT
  build "$builds/win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -- orl_deployment ||
    { echo "soak: the Windows build failed" >&2; exit 1; }
  echo "=== soak: Windows service under Wine"
  "$builds/soak/bin/orl-soak" "${args[@]}" --windows "$builds/win/bin" \
    --wine-run "$root/scripts/wine-run" --wine-prefix "$builds/win/wineprefix" || status=1
fi
exit $status
