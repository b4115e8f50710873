#!/usr/bin/env bash
# Makes the packages an administrator installs, from release trees without sanitizers:
#   build/packages/ORL-<version>-win32.zip                the Windows build (MinGW)
#   build/packages/orl_<version>_<arch>.deb               the native build in /usr/lib/orl,
#   build/packages/ORL-<version>-linux-<arch>.tar.gz      /etc/orl, /usr/bin and the systemd
#                                                         unit, the same files in both
# Usage: scripts/package.sh [win] [linux]   (no names: both). The trees are build/package-win
# and build/package-linux; ORL_BUILD_ROOT puts them and the packages elsewhere than build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
builds=${ORL_BUILD_ROOT:-$root/build}
out="$builds/packages"
jobs=${ORL_JOBS:-$(nproc)}

wanted=("$@")
[ ${#wanted[@]} -eq 0 ] && wanted=(win linux)
mkdir -p "$out"
for kind in "${wanted[@]}"; do
  case $kind in
    win) args=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake") ;;
    linux) args=() ;;
    *) echo "package: unknown kind '$kind' (win or linux)" >&2; exit 2 ;;
  esac
  tree="$builds/package-$kind"
  echo "=== package $kind: $tree"
  # Only the packaged programs are built: the install step must not wait for every test.
  # Warnings are errors here as in the test builds: this is the optimised build that
  # scripts/run-demo.sh makes too, and a newcomer takes its warnings for a broken build.
  mkdir -p "$tree"
  if ! { cmake -S "$root" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DORL_SANITIZE= \
           -DORL_WERROR=ON -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DORL_WINDOWS_BUILD_DIR= \
           "${args[@]}" && cmake --build "$tree" -j "$jobs" --target orl_packaged; } \
       >"$tree/build.log" 2>&1; then
    tail -n 40 "$tree/build.log" >&2  # the build's errors
    echo "package $kind: the build failed ($tree/build.log)" >&2
    exit 1
  fi
  (cd "$tree" && cpack -B "$out" >/dev/null)
  rm -rf "$out/_CPack_Packages"
done
ls -1 "$out"
