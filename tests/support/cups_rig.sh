#!/bin/sh
# A private CUPS scheduler for tests: its own configuration, spool and
# domain socket under one folder; the machine's own CUPS is never touched.
#
#   cups_rig.sh start DIR              start cupsd (DIR is created if needed)
#   cups_rig.sh env DIR                print "export CUPS_SERVER=..." for a shell
#   cups_rig.sh add DIR QUEUE PORT     raw queue printing to socket://127.0.0.1:PORT
#   cups_rig.sh reject DIR QUEUE       the queue refuses new jobs
#   cups_rig.sh stop DIR               stop cupsd (the folder stays)
#
# Typical use from a shell (e.g. a Windows test binary under Wine):
#   d=$(mktemp -d); tests/support/cups_rig.sh start "$d"
#   tests/support/cups_rig.sh add "$d" sink 9555; eval "$(tests/support/cups_rig.sh env "$d")"
#   ... print ...; tests/support/cups_rig.sh stop "$d"; rm -rf "$d"
set -eu

cmd=${1:?command}
dir=${2:?folder}
sock="$dir/cups.sock"

lpadmin_() { lpadmin -h "$sock" "$@"; }

case "$cmd" in
start)
  mkdir -p "$dir/etc" "$dir/spool/tmp" "$dir/cache" "$dir/state" "$dir/log"
  # cupsd runs backends as lp: they must reach the spool through the folder.
  chmod 755 "$dir"
  cat >"$dir/etc/cupsd.conf" <<CONF
Listen $sock
Browsing No
BrowseLocalProtocols none
WebInterface No
LogLevel warn
MaxLogSize 0
ErrorPolicy abort-job
PreserveJobHistory Yes
PreserveJobFiles No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
  cat >"$dir/etc/cups-files.conf" <<CONF
ServerRoot $dir/etc
RequestRoot $dir/spool
TempDir $dir/spool/tmp
CacheDir $dir/cache
StateDir $dir/state
ServerBin /usr/lib/cups
DataDir /usr/share/cups
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
User lp
Group lp
SystemGroup root
Sandboxing Relaxed
FileDevice No
CONF
  rm -f "$sock"
  # -F: stay in the foreground of this background job, so the pid is cupsd's.
  nohup /usr/sbin/cupsd -F -c "$dir/etc/cupsd.conf" -s "$dir/etc/cups-files.conf" \
    >"$dir/log/cupsd.out" 2>&1 </dev/null &
  echo $! >"$dir/cupsd.pid"
  i=0
  until lpstat -h "$sock" -r >/dev/null 2>&1; do
    i=$((i + 1))
    if [ $i -gt 200 ] || ! kill -0 "$(cat "$dir/cupsd.pid")" 2>/dev/null; then
      echo "cupsd did not start:" >&2
      cat "$dir/log/cupsd.out" "$dir/log/error_log" >&2 2>/dev/null || true
      exit 1
    fi
    sleep 0.05
  done
  ;;
env)
  echo "export CUPS_SERVER=$sock"
  ;;
add)
  queue=${3:?queue}
  port=${4:?port}
  # Raw queue (no model): CUPS 2.4 warns that these are deprecated. A busy
  # scheduler can refuse the change for a moment; try again before failing.
  i=0
  until out=$(lpadmin_ -p "$queue" -v "socket://127.0.0.1:$port" -E 2>&1) &&
        lpstat -h "$sock" -p "$queue" >/dev/null 2>&1; do
    i=$((i + 1))
    if [ $i -gt 40 ]; then
      echo "lpadmin failed: $out" >&2
      exit 1
    fi
    sleep 0.05
  done
  ;;
reject)
  cupsreject -h "$sock" "${3:?queue}"
  ;;
stop)
  if [ -f "$dir/cupsd.pid" ]; then
    pid=$(cat "$dir/cupsd.pid")
    kill "$pid" 2>/dev/null || true
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 200 ]; do i=$((i + 1)); sleep 0.05; done
    rm -f "$dir/cupsd.pid"
  fi
  ;;
*)
  echo "unknown command $cmd" >&2
  exit 2
  ;;
esac
