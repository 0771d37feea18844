"""Idle processor use of tavrin-desktop with window "main" hidden in the tray, against the bare
WebKitGTK floor with its window hidden, and Chromium's app mode (which has no tray: its window
stays shown), all on the web application's page.

The three run at the same time in one session (Xvfb, session bus, loopback web application), so
one stretch of the machine's drift hits them all: each is started, reaches the web application
("/dashboard"), hides its window (the program through its close button, which sends "main" to
the tray), then all are left alone for --settle seconds and measured over --seconds. The figure
is the processor time (user + system, from /proc/<pid>/stat) of each whole process tree, as a
percentage of one core, with each process's share.

    TAVRIN_BINARY=<build>/tavrin-desktop python3 bench/idle_cpu.py [--seconds 300] [--settle 20]
        [--shown] [--minimal <build>/bench/minimal_webview] [--no-chromium]

--shown leaves the program's and the floor's windows shown. Needs a build with
-DTAVRIN_TEST_HOOKS=ON -DTAVRIN_ORIGIN=https://127.0.0.1:47443. Prints figures only.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

import harness  # noqa: E402
import startup_probe as probe  # noqa: E402
from harness import ORIGIN, Session, fail, wait_for  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(root):
    """{pid: (name, user+system ticks)} over the live process tree."""
    ticks = {}
    for pid in probe.process_tree(root):
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        ticks[pid] = (name, int(fields[11]) + int(fields[12]))
    return ticks


def dashboard_requests(s):
    return [r for r in list(s.web.requests) if r["path"].startswith(probe.DASHBOARD)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=300.0)
    parser.add_argument("--settle", type=float, default=20.0)
    parser.add_argument("--shown", action="store_true")
    parser.add_argument("--minimal", default=None)
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--no-chromium", action="store_true")
    args = parser.parse_args()
    if not harness.BINARY:
        fail("TAVRIN_BINARY is not set")
    minimal = args.minimal or os.path.join(os.path.dirname(harness.BINARY), "bench", "minimal_webview")
    with_chromium = not args.no_chromium and os.access(args.chromium, os.X_OK)
    if not with_chromium:
        print("Chromium is not installed (or --no-chromium): comparing with the floor only", flush=True)

    with tempfile.TemporaryDirectory(prefix="tavrin-idle-") as folder, Session(start_app=False) as s:
        page, html = probe.floor_page(folder)
        running = {}
        s.launch(without=("WEBKIT_DISABLE_COMPOSITING_MODE",))
        running["tavrin-desktop"] = s.program
        wait_for(lambda: len(dashboard_requests(s)) >= 1, 60, "the program's web application")
        wait_for(lambda: s.control.eval("document.readyState") == "complete", 30, "the page to load")
        if not args.shown:
            s.control.close()  # the close button: "main" goes to the tray
            wait_for(lambda: not [w for w in s.control.windows() if w["label"] == "main" and w["visible"]],
                     10, "window main to hide")
        seen = len(dashboard_requests(s))
        env = s.env()
        env.pop("WEBKIT_DISABLE_COMPOSITING_MODE")
        running["minimal_webview"] = s._spawn(
            [minimal, "probe", page, ORIGIN, s.web.cert, "default"] + ([] if args.shown else ["hide"]), env=env, cwd=s.dir)
        wait_for(lambda: len(dashboard_requests(s)) > seen, 60, "the floor's web application")
        if with_chromium:
            seen = len(dashboard_requests(s))
            running["chromium"] = probe.chromium(args.chromium, html, "shipped")(s)
            s.processes.append(running["chromium"])
            wait_for(lambda: len(dashboard_requests(s)) > seen, 60, "Chromium's web application")

        time.sleep(args.settle)
        load = [os.getloadavg()[0]]
        before = {name: cpu_ticks(p.pid) for name, p in running.items()}
        started = time.monotonic()
        while time.monotonic() - started < args.seconds:
            time.sleep(min(30.0, args.seconds - (time.monotonic() - started)))
            load.append(os.getloadavg()[0])
        after = {name: cpu_ticks(p.pid) for name, p in running.items()}
        elapsed = time.monotonic() - started
        for p in running.values():
            if p.poll() is not None:
                fail(f"{p.args[0]} ended during the measurement")

    print(f"\nidle for {elapsed:.0f} s after {args.settle:g} s of settling, windows "
          f"{'shown' if args.shown else 'hidden (Chromium shown)'}; {os.cpu_count()} CPUs, load average (1 min) "
          f"median {statistics.median(load):.1f}, range {min(load):.1f}-{max(load):.1f}; Xvfb")
    for name in running:
        parts = []
        total = 0
        for pid, (proc, end) in after[name].items():
            start = before[name].get(pid, (proc, 0))[1]  # a process born during the stretch counts whole
            used = (end - start) / TICK
            total += used
            parts.append((used, proc))
        parts.sort(reverse=True)
        share = ", ".join(f"{proc} {100 * used / elapsed:.3f} %" for used, proc in parts if used > 0)
        print(f"  {name:<16} {100 * total / elapsed:6.3f} % of a core   ({share or 'no ticks'})")


if __name__ == "__main__":
    main()
