"""Start-up time and memory of tavrin-desktop against a bare WebKitGTK window (the floor) and
Chromium's app mode, in the shipped rendering configuration and with GL compositing off.

Measured for each start:
  - time from process spawn to the start page's health probe ("/api/health") reaching the
    loopback web application;
  - private memory of the whole process tree (USS: private pages; PSS: private pages plus a
    share of shared ones), read from /proc/<pid>/smaps_rollup --settle seconds after the web
    application's page ("/dashboard") was asked for.

The programs, each in a fresh session (Xvfb, session bus, home folder, web server):
  tavrin-desktop   the program as shipped (it chooses the rendering by machine); "off" mode
                   sets TAVRIN_GPU=off
  minimal_webview  bench/minimal_webview probe: the same start page served from memory under a
                   custom scheme, as the program serves it under its app-local scheme, with
                   WebKit's defaults; "off" mode sets the view's hardware-acceleration policy
                   to never
  chromium         /usr/bin/chromium --app on the same start page served by the web server
                   (where Chromium is installed); "off" mode adds --disable-gpu
They run interleaved (program, floor, Chromium, program, …) for --runs rounds, each round
going through every mode; the load average is recorded at every start.

    TAVRIN_BINARY=<build>/tavrin-desktop python3 bench/startup_probe.py [--runs 7] [--warm]
        [--modes shipped,off] [--settle 3] [--minimal <build>/bench/minimal_webview]
        [--chromium /usr/bin/chromium] [--no-chromium]

A fresh home is a first start: per-user caches (Mesa's shader cache among them) are empty.
--warm makes one uncounted start in each session first, so the timed start is an everyday one.

Needs a build with -DTAVRIN_TEST_HOOKS=ON -DTAVRIN_ORIGIN=https://127.0.0.1:47443 (the origin the
harness serves). Prints figures only; nothing here passes or fails on a number.
"""
import argparse
import os
import re
import shutil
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
DASHBOARD = "/dashboard"
START_PAGE = "/start-page"
TIMEOUT = 60.0
MODES = ("shipped", "off", "on")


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
    return path, html


def arrival(s, p, path):
    def arrived():
        request = next((r for r in list(s.web.requests) if r["path"].startswith(path)), None)
        if request is None and p.poll() is not None:
            # tavrin-desktop hands over to a running instance (its socket is in /tmp, shared by
            # every session on the machine) and exits.
            harness.fail(f"{p.args[0]} exited with status {p.returncode} before asking for {path}; "
                         "another tavrin-desktop running on this machine?")
        return request
    return harness.wait_for(arrived, TIMEOUT, "request " + path, interval=0.005)["arrived"]


def process_tree(root):
    """The pid and every descendant of it that is alive."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        parents[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
    tree, grew = {root}, True
    while grew:
        found = {pid for pid, parent in parents.items() if parent in tree} - tree
        grew = bool(found)
        tree |= found
    return tree


def memory(root):
    """(USS, PSS) in bytes summed over the process tree."""
    uss = pss = 0
    for pid in process_tree(root):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    name, _, rest = line.partition(":")
                    if name in ("Private_Clean", "Private_Dirty"):
                        uss += int(rest.split()[0]) * 1024
                    elif name == "Pss":
                        pss += int(rest.split()[0]) * 1024
        except OSError:
            pass
    return uss, pss


def stop(p):
    tree = process_tree(p.pid)
    p.terminate()
    try:
        p.wait(5)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    for pid in tree - {p.pid}:  # Chromium's helpers may outlive their parent for a moment
        try:
            os.kill(pid, 9)
        except OSError:
            pass


def timed_starts(start, warm, settle):
    """(spawn -> health probe, USS, PSS, load average) of the last of one or two starts in one
    fresh session."""
    with Session(start_app=False) as s:
        for _ in range(2 if warm else 1):
            del s.web.requests[:]
            load = os.getloadavg()[0]
            spawned = time.monotonic()
            p = start(s)
            try:
                elapsed = arrival(s, p, HEALTH) - spawned
                arrival(s, p, DASHBOARD)
                time.sleep(settle)
                uss, pss = memory(p.pid)
            finally:
                stop(p)
        return {"start": elapsed, "uss": uss, "pss": pss, "load": load}


def program(mode):
    env = {"TAVRIN_GPU": mode} if mode in ("off", "on") else None
    return lambda s: s.launch(control=False, extra_env=env, without=("WEBKIT_DISABLE_COMPOSITING_MODE",))


def floor(minimal, page, mode):
    def start(s):
        env = s.env()
        env.pop("WEBKIT_DISABLE_COMPOSITING_MODE")
        return subprocess.Popen([minimal, "probe", page, ORIGIN, s.web.cert, "never" if mode == "off" else "default"],
                                env=env, cwd=s.dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return start


def chromium(binary, html, mode):
    def start(s):
        s.web.routes[START_PAGE] = (200, "text/html; charset=utf-8", html)
        profile = os.path.join(s.dir, "chromium-profile")
        argv = [binary, "--app=" + ORIGIN + START_PAGE, "--user-data-dir=" + profile, "--no-first-run",
                "--no-default-browser-check", "--password-store=basic", "--ignore-certificate-errors",
                "--window-size=1360,880"]
        if os.geteuid() == 0:
            argv.append("--no-sandbox")  # Chromium refuses to start as root with its sandbox
        if mode == "off":
            argv.append("--disable-gpu")
        return subprocess.Popen(argv, env=s.env(), cwd=s.dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return start


def quartiles(values):
    if len(values) < 2:
        return values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


def describe(name, values, unit, scale):
    v = sorted(x * scale for x in values)
    low, high = quartiles(v)
    return (f"  {name:<16} median {statistics.median(v):8.1f} {unit}  IQR {low:7.1f}-{high:7.1f}  "
            f"range {v[0]:7.1f}-{v[-1]:7.1f}")


def ratio(a, b):
    """Median of the per-round ratios (rounds are paired), with its IQR."""
    r = sorted(x / y for x, y in zip(a, b))
    low, high = quartiles(r)
    return f"{statistics.median(r):.2f}x (IQR {low:.2f}-{high:.2f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=7, help="rounds (default 7)")
    parser.add_argument("--warmup", type=int, default=1, help="uncounted rounds first (default 1)")
    parser.add_argument("--warm", action="store_true",
                        help="time a second start in each session (per-user caches filled)")
    parser.add_argument("--modes", default="shipped,off",
                        help="comma-separated of shipped, off, on (default shipped,off)")
    parser.add_argument("--settle", type=float, default=3.0,
                        help="seconds between the web application's request and the memory reading")
    parser.add_argument("--minimal", default=None,
                        help="the floor program (default: bench/minimal_webview next to $TAVRIN_BINARY)")
    parser.add_argument("--chromium", default=shutil.which("chromium") or "/usr/bin/chromium")
    parser.add_argument("--no-chromium", action="store_true", help="compare with the floor only")
    args = parser.parse_args()
    if not harness.BINARY:
        harness.fail("TAVRIN_BINARY is not set")
    minimal = args.minimal or os.path.join(os.path.dirname(harness.BINARY), "bench", "minimal_webview")
    if not os.access(minimal, os.X_OK):
        harness.fail("no floor program at " + minimal + " (ninja minimal_webview, or --minimal)")
    modes = [m for m in args.modes.split(",") if m]
    if any(m not in MODES for m in modes):
        harness.fail("modes are " + ", ".join(MODES))
    with_chromium = not args.no_chromium and os.access(args.chromium, os.X_OK)
    if not with_chromium:
        print("Chromium is not installed (or --no-chromium): comparing with the floor only", flush=True)

    with tempfile.TemporaryDirectory(prefix="tavrin-bench-") as folder:
        page, html = floor_page(folder)
        subjects = [("tavrin-desktop", lambda m: program(m)), ("minimal_webview", lambda m: floor(minimal, page, m))]
        if with_chromium:
            subjects.append(("chromium", lambda m: chromium(args.chromium, html, m)))
        results = {(m, name): [] for m in modes for name, _ in subjects}
        for i in range(args.warmup + args.runs):
            counted = i >= args.warmup
            for m in modes:
                line = []
                for name, make in subjects:
                    r = timed_starts(make(m), args.warm, args.settle)
                    if counted:
                        results[(m, name)].append(r)
                    line.append(f"{name} {r['start'] * 1000:.0f} ms {r['uss'] / 2**20:.0f}/{r['pss'] / 2**20:.0f} MB "
                                f"(load {r['load']:.1f})")
                print(f"round {i + 1 - args.warmup if counted else 'warm-up'} {m}: " + ", ".join(line), flush=True)

    loads = [r["load"] for rs in results.values() for r in rs]
    print()
    print(f"{'second (warm)' if args.warm else 'first'} start in a fresh session, {args.runs} rounds (interleaved), "
          f"{os.cpu_count()} CPUs, load average (1 min) at the starts: median {statistics.median(loads):.1f}, "
          f"range {min(loads):.1f}-{max(loads):.1f}; Xvfb")
    for m in modes:
        print(f"\n[{m}] spawn -> {HEALTH} (ms)")
        for name, _ in subjects:
            print(describe(name, [r["start"] for r in results[(m, name)]], "ms", 1000))
        print(f"[{m}] process tree memory {args.settle:g} s after {DASHBOARD}: USS / PSS (MB)")
        for name, _ in subjects:
            rs = results[(m, name)]
            print(describe(name + " USS", [r["uss"] for r in rs], "MB", 2**-20))
            print(describe(name + " PSS", [r["pss"] for r in rs], "MB", 2**-20))
        ours = results[(m, "tavrin-desktop")]
        for other in [n for n, _ in subjects][1:]:
            theirs = results[(m, other)]
            print(f"[{m}] tavrin-desktop / {other}: start {ratio([r['start'] for r in ours], [r['start'] for r in theirs])}, "
                  f"USS {ratio([r['uss'] for r in ours], [r['uss'] for r in theirs])}, "
                  f"PSS {ratio([r['pss'] for r in ours], [r['pss'] for r in theirs])}")


if __name__ == "__main__":
    main()
