#!/usr/bin/env python3
"""Calls waiting on a Grafana that never answers, with the plugin run the way Grafana runs it.

Starts the plugin under peer-bench's Go host (hashicorp go-plugin; build it once with
../shared/peer-bench/build.sh), points its settings at a Grafana that accepts connections and
never answers, then sends CALLS concurrent /v2/open-search calls (title search, one user) while
two probes call /version and the health check every 20 ms. Prints how the waiting calls ended
(status, shortest and longest duration) and the probes' p50, p99 and max.

    bench/hung_grafana.py --plugin build/release/gpx_lumenodeck [--calls 300]

Every waiting call should end with 500 within the upstream limit (10 s) of its start; calls of
one user share one Grafana request, so those that join it late end sooner. The probes should not
notice the waiting calls.
"""
import argparse
import http.client
import json
import os
import socket
import subprocess
import tempfile
import threading
import time

HOST = "/tmp/peer-bench/host"
BASE = "/api/plugins/ostrand-lumenodeck-app"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--calls", type=int, default=300)
    a = ap.parse_args()

    held = []  # accepted connections, never answered
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(4096)
    port = ls.getsockname()[1]

    def accept():
        while True:
            held.append(ls.accept()[0])

    threading.Thread(target=accept, daemon=True).start()

    settings = {"jsonData": {"devMode": True, "lumenoURL": "http://127.0.0.1:%d" % port,
                             "lumenoUser": "lu", "grafanaPort": str(port)},
                "secure": {"lumenoPassword": "x"}}
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(settings, f)
    host = subprocess.Popen([HOST, "-plugin", a.plugin, "-settings", f.name, "-log", "/dev/null"],
                            stdout=subprocess.PIPE, text=True)
    ready = host.stdout.readline()
    if "http://" not in ready:
        raise SystemExit("the host did not start: " + ready)
    addr = ready.split("http://")[1].split()[0]
    h, p = addr.rsplit(":", 1)

    def call(method, path, body=None):
        c = http.client.HTTPConnection(h, int(p), timeout=60)
        t0 = time.monotonic()
        c.request(method, BASE + path, body=body,
                  headers={"X-Ghost-Login": "alice", "Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        c.close()
        return r.status, time.monotonic() - t0

    try:
        call("GET", "/resources/version")
        stop = threading.Event()
        probes = {"/version": "/resources/version", "health check": "/health"}
        seen = {name: [] for name in probes}

        def probe(name):
            while not stop.is_set():
                seen[name].append(call("GET", probes[name]))
                time.sleep(0.02)

        probers = [threading.Thread(target=probe, args=(n,)) for n in probes]
        for t in probers:
            t.start()
        time.sleep(1)
        waiting = []
        body = json.dumps({"text": "x", "types": {"list": ["title"]}})
        callers = [threading.Thread(target=lambda: waiting.append(
            call("POST", "/resources/v2/open-search", body))) for _ in range(a.calls)]
        t0 = time.monotonic()
        for t in callers:
            t.start()
        for t in callers:
            t.join()
        total = time.monotonic() - t0
        stop.set()
        for t in probers:
            t.join()
    finally:
        host.terminate()
        host.wait()
        os.unlink(f.name)

    statuses = {}
    for s, _ in waiting:
        statuses[s] = statuses.get(s, 0) + 1
    d = sorted(x for _, x in waiting)
    print("waiting calls: %d, statuses %s, %.2f-%.2f s each, all ended after %.2f s"
          % (len(waiting), statuses, d[0], d[-1], total))
    for name, calls in seen.items():
        ms = sorted(x * 1000 for _, x in calls)
        bad = sum(1 for s, _ in calls if s != 200)
        print("%-13s %4d calls, %d not 200, p50 %.1f ms, p99 %.1f ms, max %.1f ms"
              % (name, len(ms), bad, ms[len(ms) // 2], ms[max(0, int(len(ms) * 0.99) - 1)], ms[-1]))


if __name__ == "__main__":
    main()
