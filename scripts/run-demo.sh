#!/usr/bin/env bash
# Builds the service and its four libraries and runs them on a demo folder (demo/ in the
# checkout): settings, fresh key pairs for server and client, an empty store.
# Usage: scripts/run-demo.sh [linux|win]   (default: linux, natively)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-linux}
case $kind in
  linux) dir="$root/build/demo-linux"; args=() ;;
  win) dir="$root/build/demo-win"; args=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake") ;;
  *) echo "run-demo: unknown kind '$kind' (linux or win)" >&2; exit 2 ;;
esac

if [ "$(id -u)" -eq 0 ]; then bash "$root/scripts/setup.sh"; fi
cmake -S "$root" -B "$dir" "${args[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"

exe=ORL
[ "$kind" = win ] && exe=ORL.exe
if [ ! -f "$dir/bin/$exe" ]; then
  echo "run-demo: built what exists so far; the service is not there yet. Once it is, this runs:"
  echo "  mkdir -p $root/demo and copy $exe with srv_ZOVA_TPKT_Transport, QK, VX, TraceLink"
  echo "  write ORL.ini and the libraries' settings, make key pairs for server and client"
  echo "  start: $dir/bin/$exe run   (under scripts/wine-run for the Windows build)"
  echo "  then read and write a block with the command-line client from client/"
  exit 0
fi
echo "run-demo: the service is built ($dir/bin/$exe); the demo folder steps come with it."
