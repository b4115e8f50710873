#!/usr/bin/env bash
# Builds the service and its four libraries and runs it as a console application on a demo
# folder (demo/linux or demo/win in the checkout): ORL.ini and the libraries' settings, fresh
# key pairs for server and client, an empty store made on first use. Ctrl+C stops it.
# Usage: scripts/run-demo.sh [linux|win]   (default: linux, natively; win: the Windows build
# under Wine). ORL_DEMO_PORT sets the port (35000).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-linux}
port=${ORL_DEMO_PORT:-35000}
case $kind in
  linux) exe=ORL; lib=so ;;
  win) exe=ORL.exe; lib=dll ;;
  *) echo "run-demo: unknown kind '$kind' (linux or win)" >&2; exit 2 ;;
esac

if [ "$(id -u)" -eq 0 ]; then bash "$root/scripts/setup.sh"; fi
# The key tool and the client always run natively; the service in the kind asked for.
native="$root/build/demo-linux"
cmake -S "$root" -B "$native" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$native" -j "$(nproc)" --target orl_packaged >/dev/null
service_build=$native
if [ "$kind" = win ]; then
  service_build="$root/build/demo-win"
  cmake -S "$root" -B "$service_build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" >/dev/null
  cmake --build "$service_build" -j "$(nproc)" --target orl_deployment >/dev/null
fi

demo="$root/demo/$kind"
mkdir -p "$demo/client"
for file in "$exe" "QK.$lib" "VX.$lib" "srv_ZOVA_TPKT_Transport.$lib" "TraceLink.$lib"; do
  cp "$service_build/bin/$file" "$demo/"
done
if [ ! -f "$demo/ORL.ini" ]; then
  printf '[Server]\r\nLocalIP=127.0.0.1\r\nLocalPort=%s\r\n[Client]\r\nCheckConnectionsPeriodMs=5000\r\nKeepInactiveConnectionMs=60000\r\nMaxQueuedRequests=4096\r\nMaxQueuedKB=32768\r\n[QK]\r\nType=2\r\n' \
    "$port" >"$demo/ORL.ini"
fi
if [ ! -f "$demo/VX.ini" ]; then
  (cd "$demo" && "$native/bin/vx-keygen" settings server.key client/client.key VX.ini \
    client/orl-client.ini 0-255,5000-5009 >/dev/null)
fi
port=$(sed -n 's/^LocalPort=\([0-9]*\).*/\1/p' "$demo/ORL.ini")

client="$native/bin/orl-client"
settings="$demo/client/orl-client.ini"
cat <<TEXT
Demo folder: $demo (settings ORL.ini, keys server.key and client/client.key, store QK.dat)
Service log: $demo/Logs/<date>/<hour>_$exe.log

In another terminal, write a block and read it back:
  echo "hello, store" | $client write --offset 0 --port $port --settings $settings
  $client read --offset 0 --length 13 --port $port --settings $settings

Starting the service as a console application; Ctrl+C stops it.
TEXT
if [ "$kind" = win ]; then
  exec "$root/scripts/wine-run" "$service_build/wineprefix" "$demo/$exe" run
fi
exec "$demo/$exe" run
