"""Where the time between exec and the start page's health probe goes, for tavrin-desktop and
for the bare WebKitGTK floor, in the shipped rendering configuration.

For each start (a fresh session each, the two programs interleaved), in milliseconds after the
spawn:
  - when the kernel started the process, and its web and network processes (from
    /proc/<pid>/stat, 10 ms steps);
  - the program's own steps, written by test builds to TAVRIN_TEST_START_TRACE: the shell's build
    entered, services set up, GTK initialised, web context made, setup step entered, first load
    asked, app-local page asked for and answered, page committed, setup step done;
  - the health probe's arrival at the loopback server.
Prints the median of each over the rounds, in the order they happen.

    TAVRIN_BINARY=<build>/tavrin-desktop python3 bench/start_steps.py [--runs 7]

Needs a build with -DTAVRIN_TEST_HOOKS=ON -DTAVRIN_ORIGIN=https://127.0.0.1:47443.
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

import harness  # noqa: E402
import startup_probe as probe  # noqa: E402
from harness import Session  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def started_at(pid):
    """The process's start, on time.monotonic()'s clock."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    ticks = int(stat[stat.rindex(")") + 2:].split()[19])
    return ticks / TICK - (time.clock_gettime(time.CLOCK_BOOTTIME) - time.monotonic())


def helpers(root):
    """Start of the first web process and network process under `root`."""
    found = {}
    for pid in probe.process_tree(root) - {root}:
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        for kind, prefix in (("web process", "WebKitWebProces"), ("network process", "WebKitNetworkPr")):
            if name.startswith(prefix):
                at = started_at(pid)
                found[kind] = min(found.get(kind, at), at)
    return found


def one_start(start, trace=None):
    with Session(start_app=False) as s:
        spawned = time.monotonic()
        p = start(s)
        try:
            steps = {"exec": started_at(p.pid) - spawned}
            health = probe.arrival(s, p, probe.HEALTH)
            steps.update({k: v - spawned for k, v in helpers(p.pid).items()})
            steps["health probe"] = health - spawned
        finally:
            probe.stop(p)
        if trace and os.path.exists(trace):
            with open(trace) as f:
                for line in f:
                    at, name = line.split(maxsplit=1)
                    steps.setdefault(name.strip(), int(at) / 1e6 - spawned)
            os.unlink(trace)
        return steps


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--minimal", default=None)
    args = parser.parse_args()
    minimal = args.minimal or os.path.join(os.path.dirname(harness.BINARY), "bench", "minimal_webview")
    import tempfile
    with tempfile.TemporaryDirectory(prefix="tavrin-steps-") as folder:
        page, _ = probe.floor_page(folder)
        trace = os.path.join(folder, "trace.txt")
        ours, floors, loads = [], [], []
        for i in range(args.runs):
            loads.append(os.getloadavg()[0])
            ours.append(one_start(lambda s: s.launch(control=False, extra_env={"TAVRIN_TEST_START_TRACE": trace},
                                                     without=("WEBKIT_DISABLE_COMPOSITING_MODE",)), trace))
            floors.append(one_start(probe.floor(minimal, page, "shipped")))
            print(f"round {i + 1}: program {ours[-1]['health probe'] * 1000:.0f} ms, "
                  f"floor {floors[-1]['health probe'] * 1000:.0f} ms", flush=True)
    print(f"\n{args.runs} rounds, load average (1 min) {statistics.median(loads):.1f} "
          f"(range {min(loads):.1f}-{max(loads):.1f}), {os.cpu_count()} CPUs; ms after spawn, medians")
    for name, runs in (("tavrin-desktop", ours), ("minimal_webview", floors)):
        print(name)
        names = {k for r in runs for k in r}
        medians = {k: statistics.median(r[k] for r in runs if k in r) for k in names}
        for k in sorted(medians, key=medians.get):
            print(f"  {medians[k] * 1000:8.1f}  {k}")


if __name__ == "__main__":
    main()
