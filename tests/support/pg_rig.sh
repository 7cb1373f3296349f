#!/bin/sh
# A private PostgreSQL server for tests: its own cluster and Unix socket in
# one folder, no TCP port; the machine's own clusters are never touched.
# PostgreSQL refuses to run as root, so under root the server runs as the
# "postgres" account that Debian's package creates.
#
#   pg_rig.sh start DIR   create DIR, initdb, start; prints the connection string
#                         (RH_PG_DURABLE=1: with fsync, as a real server)
#   pg_rig.sh stop DIR    stop the server and remove DIR
#
# Without PostgreSQL installed, start prints why on stderr and exits 0
# without a server; the tests that need one then skip.
set -eu

cmd=${1:?command}
dir=${2:?folder}
bin=${RH_PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)}

as_owner() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

case "$cmd" in
start)
  if [ -z "$bin" ] || [ ! -x "$bin/pg_ctl" ]; then
    echo "pg_rig: PostgreSQL is not installed (scripts/install-deps.sh installs it)" >&2
    exit 0
  fi
  [ -d "$dir" ] && "$0" stop "$dir"
  mkdir -p "$dir"
  if [ "$(id -u)" = 0 ]; then chown postgres: "$dir"; fi
  chmod 700 "$dir"
  as_owner "$bin/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --no-instructions >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; exit 1; }
  # Throwaway data: no fsync (RH_PG_DURABLE=1 keeps it, for benchmarks), a
  # socket in the folder only.
  fast="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
  [ -n "${RH_PG_DURABLE:-}" ] && fast=
  as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 start -o \
    "-c listen_addresses='' -k $dir $fast -c max_connections=300" \
    >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
  echo "host=$dir port=5432 user=postgres dbname=postgres"
  ;;
stop)
  if [ -f "$dir/data/postmaster.pid" ] && [ -n "$bin" ]; then
    as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
  ;;
*)
  echo "pg_rig: unknown command $cmd" >&2
  exit 2
  ;;
esac
