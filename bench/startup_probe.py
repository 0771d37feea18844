"""Start-up time, stalled starts and memory of tavrin-desktop against a bare WebKitGTK window (the
floor) and Chromium's app mode, in the shipped rendering configuration and with GL compositing off.

Measured for each start:
  - time from process spawn to the start page's health probe ("/api/health") reaching the
    loopback web application;
  - the engine's part of it: from the kernel's start of the first web process (/proc/<pid>/stat,
    10 ms steps) to the health probe. A start is STALLED when this gap exceeds the median gap
    of the same program in the same run by more than 200 ms (--stall). The gap leaves out what
    comes before the web process (linking, GTK, the program's setup), so a stall is time lost in
    the engine's start, between the web process's launch and the start page's first request;
  - memory of the whole process tree --settle seconds after the web application's page
    ("/dashboard") was asked for, from /proc/<pid>/smaps_rollup: USS (private pages), PSS
    (private pages plus a share of shared ones) and private dirty pages. USS and PSS move by
    50-70 MB when another process on the machine maps the same engine library (its pages are
    then shared with that process), so the reading waits up to --clean-wait seconds for a
    moment when no process outside the tree maps it (/proc/*/maps; libwebkit2gtk for the
    program and the floor, Chromium's binary for Chromium), and the summary gives USS and PSS
    from clean readings only. Private dirty memory does not depend on other processes and is
    given from every reading.

The programs, each in a fresh session (Xvfb, session bus, home folder, web server) in a network
namespace of its own (unshare -n, when run as root; else the e2e port is shared with the machine):
  tavrin-desktop   the program as shipped (it chooses the rendering by machine); "off" mode
                   sets TAVRIN_GPU=off
  minimal_webview  bench/minimal_webview probe: the same start page served from memory under a
                   custom scheme, as the program serves it under its app-local scheme, with
                   WebKit's defaults; "off" mode sets the view's hardware-acceleration policy
                   to never
  chromium         /usr/bin/chromium --app on the same start page served by the web server
                   (where Chromium is installed); "off" mode adds --disable-gpu
They run interleaved for --runs rounds, the order rotated each round, each round going through
every mode; the load average is recorded at every start. Ratios are the median of the per-round
ratios (rounds are paired) with their IQR, and the ratio of the medians.

    TAVRIN_BINARY=<build>/tavrin-desktop python3 bench/startup_probe.py [--runs 7] [--warm]
        [--modes shipped,off] [--settle 3] [--clean-wait 30] [--no-memory]
        [--minimal <build>/bench/minimal_webview] [--chromium /usr/bin/chromium] [--no-chromium]

A fresh home is a first start: per-user caches (Mesa's shader cache among them) are empty.
--warm makes one uncounted start in each session first, so the timed start is an everyday one.

Needs a build with -DTAVRIN_TEST_HOOKS=ON -DTAVRIN_ORIGIN=https://127.0.0.1:47443 (the origin the
harness serves). Prints figures only; nothing here passes or fails on a number.
"""
import argparse
import json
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
SUBJECTS = ("tavrin-desktop", "minimal_webview", "chromium")
STALL = 0.200
TICK = os.sysconf("SC_CLK_TCK")
WEBKIT_LIBRARY = "libwebkit2gtk"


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
            harness.fail(f"{p.args[0]} exited with status {p.returncode} before asking for {path}")
        return request
    return harness.wait_for(arrived, TIMEOUT, "request " + path, interval=0.005)["arrived"]


def parent_pids():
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
    return parents


def process_tree(root):
    """The pid and every descendant of it that is alive."""
    parents = parent_pids()
    tree, grew = {root}, True
    while grew:
        found = {pid for pid, parent in parents.items() if parent in tree} - tree
        grew = bool(found)
        tree |= found
    return tree


def started_at(pid):
    """The process's start, on time.monotonic()'s clock."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    ticks = int(stat[stat.rindex(")") + 2:].split()[19])
    return ticks / TICK - (time.clock_gettime(time.CLOCK_BOOTTIME) - time.monotonic())


def helpers(root):
    """Start of the first web process and network process under `root`."""
    found = {}
    for pid in process_tree(root) - {root}:
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read()
            at = started_at(pid)
        except OSError:
            continue
        for kind, prefix, arg in (("web process", "WebKitWebProces", None),
                                  ("network process", "WebKitNetworkPr", None),
                                  ("web process", None, b"--type=renderer")):
            if (prefix and name.startswith(prefix)) or (arg and arg in argv):
                found[kind] = min(found.get(kind, at), at)
    return found


def mappers(library, besides):
    """Pids outside `besides` that map a file whose path contains `library`."""
    found = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in besides:
            continue
        try:
            with open(f"/proc/{entry}/maps") as f:
                if library in f.read():
                    found.add(int(entry))
        except OSError:
            pass
    return found


def memory(root):
    """{uss, pss, dirty} in bytes summed over the process tree."""
    totals = {"uss": 0, "pss": 0, "dirty": 0}
    for pid in process_tree(root):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    name, _, rest = line.partition(":")
                    if name in ("Private_Clean", "Private_Dirty"):
                        totals["uss"] += int(rest.split()[0]) * 1024
                    if name == "Private_Dirty":
                        totals["dirty"] += int(rest.split()[0]) * 1024
                    elif name == "Pss":
                        totals["pss"] += int(rest.split()[0]) * 1024
        except OSError:
            pass
    return totals


def clean_memory(root, library, wait):
    """The tree's memory, read when no other process maps `library` if that happens within
    `wait` seconds; "clean" says whether it did, before and after the reading."""
    deadline = time.monotonic() + wait
    while True:
        others = mappers(library, process_tree(root))
        if not others or time.monotonic() >= deadline:
            break
        time.sleep(0.5)
    reading = memory(root)
    others |= mappers(library, process_tree(root))
    reading["clean"] = not others
    reading["others"] = len(others)
    return reading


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


def program(mode, trace=None):
    env = {"TAVRIN_GPU": mode} if mode in ("off", "on") else {}
    if trace:
        env["TAVRIN_TEST_START_TRACE"] = trace
    return lambda s: s.launch(control=False, extra_env=env, without=("WEBKIT_DISABLE_COMPOSITING_MODE",))


def floor(minimal, page, mode, trace=None):
    def start(s):
        env = s.env()
        env.pop("WEBKIT_DISABLE_COMPOSITING_MODE")
        if trace:
            env["TAVRIN_TEST_START_TRACE"] = trace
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


def one_start(subject, mode, options):
    """One timed start (after an uncounted one with --warm) in a fresh session: a dict of
    seconds after the spawn ("exec", "web process", "network process", "health probe", the
    program's trace steps) and, unless --no-memory, the memory reading."""
    folder = tempfile.mkdtemp(prefix="tavrin-start-")
    try:
        page, html = floor_page(folder)
        trace = os.path.join(folder, "trace.txt")
        if subject == "tavrin-desktop":
            start, library = program(mode, trace), WEBKIT_LIBRARY
        elif subject == "minimal_webview":
            start, library = floor(options["minimal"], page, mode, trace), WEBKIT_LIBRARY
        else:
            # /usr/bin/chromium is Debian's launcher script; the browser is this binary.
            start, library = chromium(options["chromium"], html, mode), "/usr/lib/chromium/chromium"
        with Session(start_app=False) as s:
            for _ in range(2 if options["warm"] else 1):
                del s.web.requests[:]
                if os.path.exists(trace):
                    os.unlink(trace)
                load = os.getloadavg()[0]
                spawned = time.monotonic()
                p = start(s)
                try:
                    steps = {"exec": started_at(p.pid) - spawned}
                    health = arrival(s, p, HEALTH)
                    steps.update({k: v - spawned for k, v in helpers(p.pid).items()})
                    steps["health probe"] = health - spawned
                    result = {"steps": steps, "load": load}
                    if options["memory"]:
                        arrival(s, p, DASHBOARD)
                        time.sleep(options["settle"])
                        result["memory"] = clean_memory(p.pid, library, options["clean_wait"])
                finally:
                    stop(p)
            if os.path.exists(trace):
                with open(trace) as f:
                    for line in f:
                        at, name = line.split(maxsplit=1)
                        steps.setdefault(name.strip(), int(at) / 1e6 - spawned)
        return result
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def isolated(argv):
    """`argv` in a network namespace of its own, with its loopback up, where that can be had."""
    if os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip"):
        return ["unshare", "-n", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", *argv]
    return argv


def run_start(subject, mode, options):
    """one_start in a child process of its own, in its own network namespace."""
    argv = isolated([sys.executable, os.path.abspath(__file__), "--one", json.dumps([subject, mode, options])])
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
    if done.returncode != 0:
        harness.fail(f"a start of {subject} failed: {done.stderr.strip()[-2000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


# ---- summary -----------------------------------------------------------------------------------

def quartiles(values):
    if len(values) < 2:
        return values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


def describe(name, values, unit, scale, digits=1):
    if not values:
        return f"  {name:<22} no reading"
    v = sorted(x * scale for x in values)
    low, high = quartiles(v)
    f = f"{{:.{digits}f}}"
    return (f"  {name:<22} median {f.format(statistics.median(v)):>7} {unit}  "
            f"IQR {f.format(low)}-{f.format(high)}  range {f.format(v[0])}-{f.format(v[-1])}  (n {len(v)})")


def ratio(a, b):
    """Median of the per-round ratios of paired rounds, with their IQR, and the ratio of medians."""
    pairs = [(x, y) for x, y in zip(a, b) if x is not None and y is not None]
    if not pairs:
        return "no paired readings"
    r = sorted(x / y for x, y in pairs)
    low, high = quartiles(r)
    medians = statistics.median(x for x, _ in pairs) / statistics.median(y for _, y in pairs)
    return f"{statistics.median(r):.2f}x (IQR {low:.2f}-{high:.2f}; ratio of medians {medians:.2f}x, n {len(pairs)})"


def engine_gap(steps):
    if "web process" not in steps:
        return None
    return steps["health probe"] - steps["web process"]


def stalls(runs, limit=STALL):
    """(stalled starts, gaps) where a gap is web process start -> health probe."""
    gaps = [engine_gap(r["steps"]) for r in runs]
    known = [g for g in gaps if g is not None]
    if not known:
        return [], gaps
    median = statistics.median(known)
    return [i for i, g in enumerate(gaps) if g is not None and g > median + limit], gaps


def stall_line(name, runs, limit=STALL):
    stalled, gaps = stalls(runs, limit)
    known = [g for g in gaps if g is not None]
    if not known:
        return f"  {name:<22} no web process seen"
    median = statistics.median(known)
    worst = ", ".join(f"+{(gaps[i] - median) * 1000:.0f}" for i in stalled)
    return (f"  {name:<22} {len(stalled)} stalled of {len(runs)}  (web process -> {HEALTH}: median "
            f"{median * 1000:.0f} ms, range {min(known) * 1000:.0f}-{max(known) * 1000:.0f}"
            f"{'; stalls ' + worst + ' ms' if stalled else ''})")


def load_line(runs):
    loads = [r["load"] for r in runs]
    return (f"load average (1 min) at the starts: median {statistics.median(loads):.1f}, "
            f"range {min(loads):.1f}-{max(loads):.1f}, {os.cpu_count()} CPUs")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--one":
        subject, mode, options = json.loads(sys.argv[2])
        print(json.dumps(one_start(subject, mode, options)), flush=True)
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=7, help="rounds (default 7)")
    parser.add_argument("--warmup", type=int, default=1, help="uncounted rounds first (default 1)")
    parser.add_argument("--warm", action="store_true",
                        help="time a second start in each session (per-user caches filled)")
    parser.add_argument("--modes", default="shipped,off",
                        help="comma-separated of shipped, off, on (default shipped,off)")
    parser.add_argument("--settle", type=float, default=3.0,
                        help="seconds between the web application's request and the memory reading")
    parser.add_argument("--clean-wait", type=float, default=30.0,
                        help="seconds to wait for no other process mapping the engine before a reading")
    parser.add_argument("--no-memory", action="store_true", help="time the starts only")
    parser.add_argument("--stall", type=float, default=STALL * 1000,
                        help="ms above the median engine gap that makes a start stalled (default 200)")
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
    if isolated(["x"]) == ["x"]:
        print("not root or no unshare/ip: the starts share the machine's network namespace", flush=True)
    limit = args.stall / 1000
    options = {"minimal": os.path.abspath(minimal), "chromium": args.chromium, "warm": args.warm,
               "settle": args.settle, "clean_wait": args.clean_wait, "memory": not args.no_memory}
    subjects = [n for n in SUBJECTS if with_chromium or n != "chromium"]
    results = {(m, n): [] for m in modes for n in subjects}
    for i in range(args.warmup + args.runs):
        counted = i >= args.warmup
        order = subjects[i % len(subjects):] + subjects[:i % len(subjects)]
        for m in modes:
            line = []
            for name in order:
                r = run_start(name, m, options)
                if counted:
                    results[(m, name)].append(r)
                text = f"{name} {r['steps']['health probe'] * 1000:.0f} ms"
                gap = engine_gap(r["steps"])
                if gap is not None:
                    text += f" (engine {gap * 1000:.0f})"
                if "memory" in r:
                    mem = r["memory"]
                    text += (f" {mem['uss'] / 2**20:.0f}/{mem['pss'] / 2**20:.0f}/{mem['dirty'] / 2**20:.0f} MB"
                             f"{'' if mem['clean'] else ' (not clean)'}")
                line.append(text + f" load {r['load']:.1f}")
            print(f"round {i + 1 - args.warmup if counted else 'warm-up'} {m}: " + ", ".join(line), flush=True)

    every = [r for rs in results.values() for r in rs]
    print(f"\n{'second (warm)' if args.warm else 'first'} start in a fresh session, {args.runs} rounds "
          f"(interleaved, order rotated), {load_line(every)}; Xvfb")
    for m in modes:
        print(f"\n[{m}] spawn -> {HEALTH} (ms)")
        for name in subjects:
            print(describe(name, [r["steps"]["health probe"] for r in results[(m, name)]], "ms", 1000, 0))
        print(f"[{m}] stalled starts: web process start -> {HEALTH} more than {args.stall:.0f} ms above "
              "the same program's median")
        for name in subjects:
            print(stall_line(name, results[(m, name)], limit))
        ours = results[(m, "tavrin-desktop")]
        for other in subjects[1:]:
            theirs = results[(m, other)]
            print(f"[{m}] start tavrin-desktop / {other}: "
                  f"{ratio([r['steps']['health probe'] for r in ours], [r['steps']['health probe'] for r in theirs])}")
        if args.no_memory:
            continue
        print(f"[{m}] process tree memory {args.settle:g} s after {DASHBOARD} (MB); USS and PSS from clean "
              "readings only (no other process mapping the engine)")
        for name in subjects:
            rs = results[(m, name)]
            clean = [r["memory"] for r in rs if r["memory"]["clean"]]
            print(f"  {name}: {len(clean)} clean readings of {len(rs)}")
            print(describe(name + " USS", [x["uss"] for x in clean], "MB", 2**-20))
            print(describe(name + " PSS", [x["pss"] for x in clean], "MB", 2**-20))
            print(describe(name + " private dirty", [r["memory"]["dirty"] for r in rs], "MB", 2**-20))

        def clean_values(rs, key):
            return [r["memory"][key] if r["memory"]["clean"] else None for r in rs]

        for other in subjects[1:]:
            theirs = results[(m, other)]
            print(f"[{m}] memory tavrin-desktop / {other}:\n"
                  f"    USS {ratio(clean_values(ours, 'uss'), clean_values(theirs, 'uss'))}\n"
                  f"    PSS {ratio(clean_values(ours, 'pss'), clean_values(theirs, 'pss'))}\n"
                  f"    private dirty {ratio([r['memory']['dirty'] for r in ours], [r['memory']['dirty'] for r in theirs])}")


if __name__ == "__main__":
    main()
