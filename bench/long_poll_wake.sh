#!/usr/bin/env bash
# The service's share of delivery with long poll: time from an upload
# (POST print.php, its store commit included) until a poll held for that
# printer has its answer, measured by one client over kept-alive
# connections, JOBS times (default 100). No agent, no printing.
#   bench/long_poll_wake.sh
set -euo pipefail
jobs=${JOBS:-100}
CLOUD_ONLY=1
source "$(dirname "$0")/cloud_link_common.sh"
port=$cloud_port

python3 - "$port" "$jobs" <<'PY'
import base64, http.client, json, statistics, sys, threading, time
port, jobs = int(sys.argv[1]), int(sys.argv[2])
base = "/calderine/DeskCourier/cloud"
up = http.client.HTTPConnection("127.0.0.1", port)
def call(conn, method, path, body=None):
    conn.request(method, base + path, body, {"Content-Type": "application/json"} if body else {})
    r = conn.getresponse()
    return r.status, json.loads(r.read())
_, reg = call(up, "POST", "/smart-register.php", json.dumps({"client_id": "bench", "printer_name": "p"}))
code = reg["printer_code"]
poller = http.client.HTTPConnection("127.0.0.1", port)
lat = []
for n in range(jobs + 1):
    done = {}
    def held():
        call(poller, "GET", "/poll.php?printer_code=%s&wait=8" % code)  # sent, then held
        done["t"] = time.perf_counter()
    # The poll goes out first and is held; a job already waiting would be
    # answered at once and show nothing.
    t = threading.Thread(target=held)
    t.start()
    time.sleep(0.05)
    start = time.perf_counter()
    status, _ = call(up, "POST", "/print.php",
                     json.dumps({"printer_code": code, "raw_data": base64.b64encode(b"x" * 1024).decode()}))
    assert status == 200
    t.join()
    if n:
        lat.append((done["t"] - start) * 1000)
lat.sort()
p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99 + 0.999999) - 1)]
with open("/proc/loadavg") as f:
    load = " ".join(f.read().split()[:3])
print("jobs %d: upload to held poll answered: median %.1f ms, p99 %.1f ms, min %.1f ms, max %.1f ms (load average %s)"
      % (len(lat), statistics.median(lat), p99, lat[0], lat[-1], load))
PY
