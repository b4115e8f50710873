#!/usr/bin/env bash
# A replicated PostgreSQL cluster for the replicated store's tests, kept in one folder:
# a pg_auto_failover monitor, a primary and one synchronous standby, on loopback ports
# outside the ephemeral range, failing over by itself within a few seconds.
# Usage: scripts/pg-cluster.sh start|stop|status|kill-primary|rejoin|freeze-standby|thaw-standby DIR
#   start         makes the cluster in DIR (afresh) and starts it; DIR/cluster.env then holds
#                 its ports, the database's name and user, and the blocks table's name
#   stop          stops every server of DIR and waits for them to end
#   status        the monitor's view of the nodes; fails when the cluster is not running
#   kill-primary  kills the primary node (its keeper and its servers) at once, as a dying
#                 machine would, and prints its name (and puts it in DIR/killed)
#   rejoin        starts the killed nodes again; each comes back as the standby
#   freeze-standby  stops the standby's WAL receiver (SIGSTOP), so that commits wait for it;
#   thaw-standby    lets it go on
# Run as root, the servers run as the unprivileged user orl-db (scripts/setup.sh makes it),
# since the database refuses to run as root. ORL_PG_PORT sets the first port to try (15400);
# a free group of three ports is taken from there on.
set -euo pipefail

bin=$(find /usr/lib/postgresql -mindepth 2 -maxdepth 2 -name bin 2>/dev/null | sort -V | tail -n 1)
if ! command -v pg_autoctl >/dev/null || [ -z "$bin" ]; then
  echo "pg-cluster: pg_autoctl or the database's programs are missing (scripts/setup.sh)" >&2
  exit 2
fi

[ $# -eq 2 ] || {
  echo "usage: $0 start|stop|status|kill-primary|rejoin|freeze-standby|thaw-standby DIR" >&2
  exit 2
}
action=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)
database=orl
table=blocks
user=$(id -un)
[ "$(id -u)" -eq 0 ] && user=orl-db

# as_user CMD...: runs CMD as the cluster's user, inside the cluster's folder alone.
as_user() {
  local env=(env HOME="$dir" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/share"
             XDG_RUNTIME_DIR="$dir/run" PGHOST="$dir/run" PATH="$bin:/usr/bin:/bin")
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$user" -- "${env[@]}" "$@"
  else
    "${env[@]}" "$@"
  fi
}

# port_free PORT: nothing listens on the loopback port.
port_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# wait_for SECONDS CMD...: true once CMD succeeds, false after SECONDS.
wait_for() {
  local limit=$(($1 * 10)) i
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

state() {
  as_user pg_autoctl show state --pgdata "$dir/monitor" 2>/dev/null
}

# primary_ready: a primary and its standby run, each in the state the monitor gave it.
primary_ready() {
  state | grep -Eq '^ *node[12] .*\| *primary \| *primary *$'
}

standby_ready() {
  state | grep -Eq '\| *secondary \| *secondary *$'
}

# start_keeper NAME ARGS...: a keeper (pg_autoctl) in a session of its own, its id in NAME.pid
# (there once this returns true).
start_keeper() {
  local name=$1
  shift
  # setsid -f: nothing of this script (nor the lock it holds) stays the keeper's parent.
  as_user setsid -f sh -c "echo \$\$ >'$dir/$name.pid'; exec pg_autoctl $*" \
    >"$dir/$name.log" 2>&1 </dev/null 9>&-
  wait_for 10 test -s "$dir/$name.pid"
}

# make_data NAME PORT: an empty data folder whose servers listen on loopback only.
make_data() {
  as_user initdb --no-sync -A trust -D "$dir/$1" >"$dir/$1.initdb.log" 2>&1
  as_user sh -c "cat >>'$dir/$1/postgresql.conf'" <<EOF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$dir/run'
port = $2
# A commit is acknowledged once the standby has it too (pg_auto_failover names the standby).
synchronous_commit = on
# A promoted standby looks for new WAL ten times a second instead of every 5 s.
wal_retrieve_retry_interval = 100ms
EOF
}

stop_all() {
  local name pid
  for name in node1 node2 monitor; do
    [ -f "$dir/$name.pid" ] || continue
    pid=$(cat "$dir/$name.pid")
    kill -TERM "$pid" 2>/dev/null || true
  done
  for name in node1 node2 monitor; do
    [ -f "$dir/$name.pid" ] || continue
    pid=$(cat "$dir/$name.pid")
    # The keeper stops its server first; a keeper that does not end is ended with its session.
    if ! wait_for 20 sh -c "! kill -0 $pid"; then
      kill -KILL -- "-$pid" 2>/dev/null || true
    fi
    rm -f "$dir/$name.pid"
  done
}

start() {
  local base=${ORL_PG_PORT:-15400} started=$SECONDS monitor_url
  [ -f "$dir/monitor.pid" ] && stop_all
  rm -rf "${dir:?}"/{monitor,node1,node2,config,share,run,backup} "$dir"/*.log
  mkdir -p "$dir/run"
  [ "$(id -u)" -eq 0 ] && chown "$user:" "$dir" "$dir/run"
  # Two clusters started at once (two test trees) must not take the same ports.
  exec 9>"/tmp/orl-pg-cluster.lock"
  flock 9
  while ! { port_free "$base" && port_free $((base + 1)) && port_free $((base + 2)); }; do
    base=$((base + 3))
    [ "$base" -le 15497 ] || {
      echo "pg-cluster: no three free ports from ${ORL_PG_PORT:-15400} to 15499" >&2
      exit 1
    }
  done
  local ports="$((base + 1)),$((base + 2))"
  monitor_url="postgres://autoctl_node@127.0.0.1:$base/pg_auto_failover?sslmode=disable"

  make_data monitor "$base"
  start_keeper monitor create monitor --pgdata "$dir/monitor" --pgport "$base" \
    --hostname 127.0.0.1 --listen 127.0.0.1 --auth trust --no-ssl --run
  wait_for 60 as_user psql -h "$dir/run" -p "$base" -d pg_auto_failover -Atc 'select 1' || {
    tail -n 20 "$dir/monitor.log" >&2
    stop_all
    exit 1
  }
  # Failure detection in about two seconds: a health check every second, a node that has not
  # reported for 2 s is unhealthy, and a lost primary is given 2 s to step down; the checks
  # start 2 s after the monitor does (not 10). A lost primary
  # cannot acknowledge a write meanwhile: its commits wait for the standby.
  as_user psql -q -h "$dir/run" -p "$base" -d pg_auto_failover \
    -c "alter system set pgautofailover.health_check_period = 1000" \
    -c "alter system set pgautofailover.health_check_timeout = 1000" \
    -c "alter system set pgautofailover.health_check_max_retries = 1" \
    -c "alter system set pgautofailover.health_check_retry_delay = 200" \
    -c "alter system set pgautofailover.node_considered_unhealthy_timeout = 2000" \
    -c "alter system set pgautofailover.primary_demote_timeout = 2000" \
    -c "alter system set pgautofailover.startup_grace_period = 2000" \
    -c "select pg_reload_conf()" >/dev/null

  local node port
  for node in 1 2; do
    port=$((base + node))
    [ "$node" -eq 1 ] && make_data node1 "$port"
    start_keeper "node$node" create postgres --pgdata "$dir/node$node" --pgport "$port" \
      --hostname 127.0.0.1 --listen 127.0.0.1 --name "node$node" --dbname "$database" \
      --monitor "'$monitor_url'" --auth trust --no-ssl --run
    if [ "$node" -eq 1 ]; then
      wait_for 60 as_user psql -h "$dir/run" -p "$port" -d "$database" -Atc 'select 1' || {
        tail -n 20 "$dir/node1.log" >&2
        stop_all
        exit 1
      }
      as_user psql -q -v ON_ERROR_STOP=1 -h "$dir/run" -p "$port" -d "$database" >/dev/null <<EOF
create role orl login;
-- One row per block of 4096 bytes, kept in the row itself (no compression, no side table):
-- a write rewrites the bytes of its blocks in the server.
create table $table (block integer primary key,
                     data bytea not null check (length(data) = 4096));
alter table $table alter column data set storage plain;
grant select, insert, update on $table to orl;
grant create on schema public to orl;
EOF
    fi
  done
  # The standby copies the primary; the copy waits for a checkpoint, which is hurried on
  # here instead of spread over minutes.
  local i
  for ((i = 0; i < 1200; i++)); do
    primary_ready && break
    as_user psql -h "$dir/run" -p "$((base + 1))" -d "$database" -qc checkpoint >/dev/null 2>&1 ||
      true
    sleep 0.1
  done
  primary_ready || {
    tail -n 20 "$dir/node2.log" >&2
    stop_all
    exit 1
  }
  cat >"$dir/cluster.env" <<EOF
PG_MONITOR_PORT=$base
PG_PORTS=$ports
PG_DATABASE=$database
PG_USER=orl
PG_TABLE=$table
EOF
  echo "pg-cluster: started in $((SECONDS - started)) s, ports $ports (monitor $base)"
}

# tree PID: the process and all its descendants (the database's own processes each start a
# session of their own, so the keeper's process group does not hold them).
tree() {
  local pids=("$1") i=0 child
  while [ "$i" -lt "${#pids[@]}" ]; do
    for child in $(ps -o pid= --ppid "${pids[$i]}"); do pids+=("$child"); done
    i=$((i + 1))
  done
  echo "${pids[@]}"
}

# walreceiver: the standby's process that receives the primary's WAL and confirms it.
walreceiver() {
  local name pid
  name=$(state | sed -nE 's/^ *(node[12]) .*\| *secondary \| *secondary *$/\1/p')
  [ -n "$name" ] && [ -f "$dir/$name.pid" ] || return 1
  for pid in $(tree "$(cat "$dir/$name.pid")"); do
    if ps -o cmd= -p "$pid" | grep -q '^postgres: walreceiver'; then
      echo "$pid"
      return 0
    fi
  done
  return 1
}

kill_primary() {
  local name
  name=$(state | sed -nE 's/^ *(node[12]) .*\| *primary \| *primary *$/\1/p')
  if [ -z "$name" ] || [ ! -f "$dir/$name.pid" ]; then
    echo "pg-cluster: no primary to kill" >&2
    exit 1
  fi
  # Stopped first, so that none of them starts another before all are killed.
  # shellcheck disable=SC2046  # one id per word
  kill -STOP $(tree "$(cat "$dir/$name.pid")")
  # shellcheck disable=SC2046
  kill -KILL $(tree "$(cat "$dir/$name.pid")")
  rm -f "$dir/$name.pid"
  echo "$name" | tee "$dir/killed"
}

# The standby stops confirming WAL while its node stays up and healthy to the monitor: a
# commit waits for it without an end.
freeze_standby() {
  local pid
  pid=$(walreceiver) || {
    echo "pg-cluster: no standby receiving WAL" >&2
    exit 1
  }
  kill -STOP "$pid"
  echo "$pid" >"$dir/frozen"
}

thaw_standby() {
  [ -f "$dir/frozen" ] && kill -CONT "$(cat "$dir/frozen")"
  rm -f "$dir/frozen"
}

rejoin() {
  local name
  for name in node1 node2; do
    [ -f "$dir/$name.pid" ] && continue
    start_keeper "$name" run --pgdata "$dir/$name"
  done
  wait_for 60 primary_ready && wait_for 60 standby_ready
}

case $action in
  start) start ;;
  stop) stop_all ;;
  status) state || {
    echo "pg-cluster: not running in $dir" >&2
    exit 1
  } ;;
  kill-primary) kill_primary ;;
  rejoin) rejoin ;;
  freeze-standby) freeze_standby ;;
  thaw-standby) thaw_standby ;;
  *)
    echo "usage: $0 start|stop|status|kill-primary|rejoin|freeze-standby|thaw-standby DIR" >&2
    exit 2
    ;;
esac
