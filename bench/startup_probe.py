"""Start-up time of tavrin-desktop against a bare WebKitGTK window (the floor).

Measured: from process spawn to the start page's health probe ("/api/health") arriving at the
loopback web application. Each run has a fresh Xvfb, session bus, home folder and web server
(the end-to-end harness); the two programs alternate so that drift on the machine hits both.
The floor (bench/minimal_webview probe) shows the same start page, made at run time from
dist/index.html, with load_html and the web application's origin as its address.

    TAVRIN_BINARY=<build>/tavrin-desktop python3 bench/startup_probe.py [--runs 7] [--warm]
        [--minimal <build>/bench/minimal_webview]

A fresh home is a first start: per-user caches (Mesa's shader cache among them) are empty.
--warm makes one uncounted start in each session first, so the timed start is an everyday one.

Needs a build with -DTAVRIN_TEST_HOOKS=ON -DTAVRIN_ORIGIN=https://127.0.0.1:47443 (the origin the
harness serves). Prints figures only; nothing here passes or fails on a number.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
from harness import ORIGIN, Session  # noqa: E402

HEALTH = "/api/health"
TIMEOUT = 60.0


def floor_page(folder):
    """The start page as the program serves it, minus what only the program fills in."""
    with open(os.path.join(ROOT, "dist", "index.html"), encoding="utf-8") as f:
        html = f.read()
    html = html.replace("__TAVRIN_ORIGIN__", ORIGIN)
    # The nonces belong to the program's content policy; the bare window has none.
    html = re.sub(r'\s+nonce="__TAVRIN_[A-Z]+_NONCE__"', "", html)
    path = os.path.join(folder, "index.html")
    with open(path, "w", encoding="utf-8") as f:
        f.write(html)
    return path


def health_arrival(s, p):
    def arrived():
        request = next((r for r in list(s.web.requests) if r["path"] == HEALTH), None)
        if request is None and p.poll() is not None:
            # tavrin-desktop hands over to a running instance (its socket is in /tmp, shared by
            # every session on the machine) and exits.
            harness.fail(f"{p.args[0]} exited with status {p.returncode} before probing; "
                         "another tavrin-desktop running on this machine?")
        return request
    return harness.wait_for(arrived, TIMEOUT, "request " + HEALTH, interval=0.005)["arrived"]


def stop(p):
    p.terminate()
    try:
        p.wait(5)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def timed_starts(start, warm):
    """Spawn -> health probe of the last of one or two starts in one fresh session."""
    with Session(start_app=False) as s:
        for _ in range(2 if warm else 1):
            del s.web.requests[:]
            spawned = time.monotonic()
            p = start(s)
            try:
                elapsed = health_arrival(s, p) - spawned
            finally:
                stop(p)
        return elapsed


def time_program(warm):
    return timed_starts(lambda s: s.launch(control=False), warm)


def time_floor(minimal, page, warm):
    return timed_starts(lambda s: subprocess.Popen([minimal, "probe", page, ORIGIN, s.web.cert], env=s.env(),
                                                   cwd=s.dir, stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.DEVNULL), warm)


def describe(name, values):
    ms = sorted(v * 1000 for v in values)
    return (f"{name:<16} median {statistics.median(ms):7.1f} ms   min {ms[0]:7.1f}   max {ms[-1]:7.1f}   "
            f"spread (max-min) {ms[-1] - ms[0]:6.1f}   runs: " + " ".join(f"{v:.0f}" for v in ms))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=7, help="runs of each program (default 7)")
    parser.add_argument("--warmup", type=int, default=1, help="uncounted runs of each first (default 1)")
    parser.add_argument("--warm", action="store_true",
                        help="time a second start in each session (per-user caches filled)")
    parser.add_argument("--minimal", default=None,
                        help="the floor program (default: bench/minimal_webview next to $TAVRIN_BINARY)")
    args = parser.parse_args()
    if not harness.BINARY:
        harness.fail("TAVRIN_BINARY is not set")
    minimal = args.minimal or os.path.join(os.path.dirname(harness.BINARY), "bench", "minimal_webview")
    if not os.access(minimal, os.X_OK):
        harness.fail("no floor program at " + minimal + " (ninja minimal_webview, or --minimal)")

    with tempfile.TemporaryDirectory(prefix="tavrin-bench-") as folder:
        page = floor_page(folder)
        program, floor = [], []
        for i in range(args.warmup + args.runs):
            a, b = time_program(args.warm), time_floor(minimal, page, args.warm)
            counted = i >= args.warmup
            print(f"run {i + 1 - args.warmup if counted else 'warm-up'}: program {a * 1000:.1f} ms, "
                  f"floor {b * 1000:.1f} ms", flush=True)
            if counted:
                program.append(a)
                floor.append(b)

    print()
    print(f"spawn -> {HEALTH} at the loopback server, {'second (warm)' if args.warm else 'first'} start "
          f"in a fresh session, {args.runs} runs each (alternating), {os.cpu_count()} CPUs, "
          f"load average {', '.join(f'{v:.1f}' for v in os.getloadavg())}, Xvfb")
    print(describe("tavrin-desktop", program))
    print(describe("minimal_webview", floor))
    difference = statistics.median(program) - statistics.median(floor)
    print(f"difference of medians: {difference * 1000:+.1f} ms "
          f"({statistics.median(program) / statistics.median(floor):.2f}x the floor)")


if __name__ == "__main__":
    main()
