#!/usr/bin/env python3
"""peer-bench on a few cores, several times: the ratios of each run and their medians.

peer-bench (../shared/peer-bench) compares the plugin with a minimal Go plugin through the Go host
that starts both, and the host shares the machine with them. On many cores the host is what
bounds /version (every plugin gets about the same calls per second from it); on two, the plugin's
own cost shows, but the host's share of the two cores moves from run to run and a single run's
ratio moves with it by a tenth or more. This runs peer_bench.py pinned to the first `--cores` CPUs
the process may use (as a machine with that many cores would run it), `--runs` times, and prints
each run's ratios line and then the median, lowest and highest of each figure. To pin to other
CPUs, start it under taskset: it takes the first of the CPUs it may use.

    bench/peer_bench_cores.py --plugin build/static/gpx_lumenodeck --cores 2 --runs 5

Not a test: run it by hand, on a machine nothing else loads. Build the host once with
../shared/peer-bench/build.sh.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys

PEER_BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "peer-bench",
                          "peer_bench.py")


def figures(line):
    """The numeric figures of a "ratios:" line, by name (a/b figures as their first number)."""
    out = {}
    for name, value in re.findall(r"(\w+)=([0-9.]+)", line):
        out[name] = float(value)
    return out


def shown(v):
    return "%d" % v if v == int(v) else "%.2f" % v


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--plugin", required=True, help="the plugin executable")
    ap.add_argument("--cores", type=int, default=2, help="CPUs to pin the whole run to (default 2)")
    ap.add_argument("--runs", type=int, default=5, help="runs of peer_bench.py (default 5)")
    a = ap.parse_args()
    if a.cores < 1 or a.runs < 1:
        raise SystemExit("--cores and --runs must be at least 1")
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < a.cores:
        raise SystemExit("only %d CPUs are usable here, %d asked for" % (len(allowed), a.cores))
    cpus = ",".join(str(c) for c in allowed[:a.cores])
    if not os.path.exists(PEER_BENCH):
        raise SystemExit("no %s" % PEER_BENCH)

    runs = []
    for i in range(a.runs):
        p = subprocess.run(["taskset", "-c", cpus, sys.executable, PEER_BENCH, "--plugin", a.plugin],
                           capture_output=True, text=True)
        lines = [x for x in p.stdout.splitlines() if x.startswith("ratios:")]
        if p.returncode != 0 or not lines:
            sys.stderr.write(p.stdout[-2000:] + p.stderr[-2000:])
            raise SystemExit("run %d failed (exit %d)" % (i + 1, p.returncode))
        print("run %d on CPUs %s: %s" % (i + 1, cpus, lines[-1]), flush=True)
        runs.append(figures(lines[-1]))

    names = [n for n in runs[0] if all(n in r for r in runs)]
    print("median over %d runs on %d CPUs: %s" % (a.runs, a.cores, " ".join(
        "%s=%s" % (n, shown(statistics.median(r[n] for r in runs))) for n in names)))
    print("lowest-highest: %s" % " ".join(
        "%s=%s-%s" % (n, shown(min(r[n] for r in runs)), shown(max(r[n] for r in runs))) for n in names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
