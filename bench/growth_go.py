#!/usr/bin/env python3
"""Growth of the warm type-ahead search, measured through Grafana's own client.

The same two sizes and search as build/release/growth (small: 2,000 dashboards and 5,000
services; large: 8,000 and 20,000; "svc-123", whose answer grows ten times), but each call goes
through peer-bench's Go host: hashicorp go-plugin and grpc-go, as Grafana runs plugins. Build the
host once with ../shared/peer-bench/build.sh. Not a test: run it by hand on a quiet machine.

    bench/growth_go.py --plugin build/release/gpx_lumenodeck [--rounds 3] [--seconds 5]
                       [--callers 8] [--text svc-123]

First one answer per size, for its length. Each round starts one plugin process per size, the
sizes taking turns, and fills its caches with a short run first. It then times `seconds` of warm
calls from `callers` callers and reads the plugin's user + system CPU time (/proc) around that
run: CPU per warm call. Last, the ratio large / small of the CPU per warm call, of the least of
the rounds and of the medians.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "peer-bench"))
import peer_bench as pb  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def data(dashboards, services):
    dash = []
    for i in range(dashboards):
        tags = ["team-%d" % (i % 7)]
        if i < 20:
            tags = ["search-service"]
        elif i < 30:
            tags = ["search-location"]
        elif i < 35:
            tags = ["search-transport", "search-protocol"]
        elif i < 40:
            tags = ["search-ip"]
        dash.append({"id": i + 1, "uid": "d%05d" % i, "title": "Dashboard %d svc view" % i, "url": "/d/d%05d/view" % i,
                     "type": "dash-db", "tags": tags, "isStarred": i % 50 == 0, "folderUid": "f%d" % (i % 9),
                     "folderTitle": "Folder %d" % (i % 9), "folderUrl": "/dashboards/f/f%d" % (i % 9)})
    analytics = {
        "/api/epg_fr/labels/services/": {"data": [{"name": "svc-%d" % i} for i in range(services)]},
        "/api/epg_fr/labels/locations/": {"data": [{"name": "site-%d" % i} for i in range(1000)]},
        "/api/epg_fr/monitoring_points/": {"data": [{"monitoring_point": "mp-%d" % i} for i in range(200)]},
        "/api/epg_fr/known_tcp_protocols/": {"data": [{"protocol": "P%d" % i} for i in range(300)]},
        "/api/epg_fr/known_udp_protocols/": {"data": [{"protocol": "U%d" % i} for i in range(300)]},
    }
    apps = range(services * 8 // 10, services * 12 // 10)

    def influx(q):
        if "application_port" in q and "ip_protocol_name" not in q:
            return pb.influx_answer([["application_port", str(1000 + i)] for i in range(300)])
        if "ip_protocol_name" in q:
            return pb.influx_answer([["ip_protocol_name", "tcp"]])
        if "custom_application" in q:
            return pb.influx_answer([["custom_application", "svc-%d" % i] for i in apps])
        return pb.influx_answer([])

    grafana = pb.Upstream({"/api/search": json.dumps(dash).encode()})
    lumeno = pb.Upstream({p: json.dumps(o).encode() for p, o in analytics.items()}, influx)
    return {"jsonData": {"devMode": True, "lumenoURL": "http://127.0.0.1:%d" % lumeno.port, "lumenoUser": "lu",
                         "grafanaPort": str(grafana.port)}, "secure": {"lumenoPassword": "x"}}


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def write_json(obj):
    f = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    json.dump(obj, f)
    f.close()
    return f.name


def one_round(plugin, settings_file, a):
    """CPU seconds per warm call, and calls/s."""
    call = {"method": "POST", "path": "v2/open-search", "body": json.dumps({"text": a.text}), "login": "alice",
            "concurrency": a.callers}
    runs = write_json([dict(call, seconds=1), dict(call, seconds=a.seconds), dict(call, seconds=0.5)])
    p = subprocess.Popen([pb.OUT + "/host", "-plugin", plugin, "-bench", runs, "-settings", settings_file,
                          "-log", os.devnull], stdout=subprocess.PIPE, text=True)
    try:
        p.stdout.readline()  # idle
        pid = int(subprocess.check_output(["pgrep", "-P", str(p.pid)]).split()[0])
        fill = json.loads(p.stdout.readline())
        c0 = cpu_seconds(pid)
        timed = json.loads(p.stdout.readline())
        c1 = cpu_seconds(pid)
        p.stdout.read()
    finally:
        p.wait()
        os.unlink(runs)
    if fill["bad"] or timed["bad"]:
        raise SystemExit("failed calls: %s" % timed)
    calls = 20 + timed["ok"]  # each run starts with 20 calls one after another
    return (c1 - c0) / calls, timed["qps"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--callers", type=int, default=8)
    ap.add_argument("--text", default="svc-123")
    a = ap.parse_args()
    if not os.access(pb.OUT + "/host", os.X_OK):
        raise SystemExit("no %s/host: build it with ../shared/peer-bench/build.sh" % pb.OUT)
    plugin = os.path.abspath(a.plugin)
    sizes = []
    for name, dashboards, services in (("small", 2000, 5000), ("large", 8000, 20000)):
        settings = data(dashboards, services)
        answer = pb.answer_bytes(plugin, settings, json.dumps({"text": a.text}))
        print("%s: %d dashboards, %d services, answer %d bytes" % (name, dashboards, services, len(answer)))
        sizes.append((name, write_json(settings)))
    cpu = {"small": [], "large": []}
    try:
        for r in range(a.rounds):
            print("round %d" % (r + 1))
            for name, settings in sizes:
                per_call, qps = one_round(plugin, settings, a)
                cpu[name].append(per_call * 1e6)
                print("  %-5s  CPU %7.1f us/call  %6.0f calls/s" % (name, per_call * 1e6, qps), flush=True)
    finally:
        for _, f in sizes:
            os.unlink(f)
    s, l = cpu["small"], cpu["large"]
    print("CPU per warm call, least / median of %d rounds: small %.1f / %.1f us, large %.1f / %.1f us"
          % (a.rounds, min(s), statistics.median(s), min(l), statistics.median(l)))
    print("ratio large/small of the CPU per warm call: %.2f of the least, %.2f of the medians (target <= 4)"
          % (min(l) / min(s), statistics.median(l) / statistics.median(s)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
