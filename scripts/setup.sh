#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine; quick when all is there.
set -euo pipefail
need=(cmake g++ clang lld libclang-rt-14-dev googletest libgtest-dev libgcrypt20-dev libasio-dev
      g++-mingw-w64-i686-posix mingw-w64-i686-dev libgcrypt-mingw-w64-dev binutils
      binutils-mingw-w64-i686
      wine wine32:i386 rsyslog python3 util-linux dpkg-dev clang-format shellcheck lintian
      debootstrap strace postgresql postgresql-15-auto-failover odbc-postgresql libodbc2
      unixodbc-dev odbc-postgresql:i386 libodbc2:i386)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed' || missing+=("$p")
done
# The replicated store's test cluster runs as this user when the tests run as root (the
# database refuses root).
user_missing=0
id orl-db >/dev/null 2>&1 || user_missing=1
[ ${#missing[@]} -eq 0 ] && [ "$user_missing" -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  [ ${#missing[@]} -eq 0 ] && exit 0
  echo "setup: missing packages (${missing[*]}); run this script as root to install them" >&2
  exit 1
fi
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi
if [ "$user_missing" -eq 1 ]; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin orl-db
fi
