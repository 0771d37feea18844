"""Round trip of one page call through the bridge, against custom-scheme echoes (the floors).

In a session of the end-to-end harness, the real program on the web application page in window
"main" makes sequential `__TAVRIN_BRIDGE__.invoke('plugin:app|version')` calls, each timed with
performance.now() in the page; then bench/minimal_webview echo makes as many sequential POSTs
from an https page of the same loopback server to a custom scheme that answers at once: once
bare (the request body back), once shaped like a page call (the command in the address, the id
and key headers checked before the body is read, a JSON answer with its status header exposed
and the caller's origin allowed). The shaped echo is the one the program is judged against: what
it costs above it is the program's own work per call. Both pages are served cross-origin isolated
(Cross-Origin-Opener-Policy and Cross-Origin-Embedder-Policy): otherwise WebKit rounds
performance.now() to whole milliseconds, coarser than one call; isolated, its step is 20 us. --plain measures without those headers
(the means stay comparable, medians and p99 are then whole milliseconds).

    TAVRIN_BINARY=<build>/tavrin-desktop python3 bench/bridge_roundtrip.py [--calls 1000] [--rounds 9]
        [--plain] [--minimal <build>/bench/minimal_webview]

Where the kernel places WebKit's threads moves a round trip by hundreds of microseconds from
one round to the next (a receive thread that lands on its own process's busy main thread waits for
it); run the script under `taskset -c 3` (every process on one CPU) to time the work of a call
alone, or `taskset -c 2,3` for a two-core machine.

The three sides alternate for --rounds rounds, their order rotated each round, each round in a
fresh session with the program started afresh like the echoes (one placement of the program's
threads would otherwise stand for every round); the summary is the median of the rounds' figures and of the
rounds' paired ratios, with the ratios' interquartile range.

Needs a build with -DTAVRIN_TEST_HOOKS=ON -DTAVRIN_ORIGIN=https://127.0.0.1:47443. Prints figures
only (the aim is to stay within 1.2x of the shaped echo); nothing here passes or fails on a number.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

import harness  # noqa: E402
from harness import ORIGIN, Session, fail, wait_for  # noqa: E402

WEB_APP = "/dashboard"
FLOOR_PAGE = "/echo-floor"
ISOLATION = [("Cross-Origin-Opener-Policy", "same-origin"), ("Cross-Origin-Embedder-Policy", "require-corp")]

# Same loop and the same statistics as the floor's page script (bench/minimal_webview.c).
LOOP = """(async () => {
  const n = %d;
  const bridge = window.__TAVRIN_BRIDGE__;
  const times = [];
  for (let i = 0; i < n; i++) {
    const start = performance.now();
    const version = await bridge.invoke('plugin:app|version');
    times.push(performance.now() - start);
    if (typeof version !== 'string') throw new Error('unexpected answer ' + JSON.stringify(version));
  }
  const mean = times.reduce((a, b) => a + b, 0) / n * 1000;
  times.sort((a, b) => a - b);
  const at = q => times[Math.min(n - 1, Math.ceil(q * n) - 1)] * 1000;
  return {median: at(0.5), p99: at(0.99), mean: mean, n: n, isolated: self.crossOriginIsolated === true};
})().catch(e => ({error: String(e)}))"""


def program_calls(s, calls):
    wait_for(lambda: s.control.eval("location.href") == ORIGIN + WEB_APP + "?source=desktop",
             what="the web application in window main")
    s.control.sock.settimeout(max(15.0, calls * 0.05))  # the loop is one evaluation
    result = s.control.eval(LOOP % calls)
    if not isinstance(result, dict) or "error" in result:
        fail("the program's calls failed: " + str(result))
    return result


def floor_calls(s, minimal, calls, shaped):
    command = [minimal, "echo", str(calls), ORIGIN + FLOOR_PAGE, s.web.cert] + (["shaped"] if shaped else [])
    done = subprocess.run(command, env=s.env(), cwd=s.dir,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=max(60.0, calls * 0.05))
    try:
        result = json.loads(done.stdout.decode().strip().splitlines()[-1])
    except (ValueError, IndexError):
        result = None
    if done.returncode != 0 or not isinstance(result, dict) or "error" in result:
        fail(f"the floor's calls failed (status {done.returncode}): {done.stdout.decode()} {done.stderr.decode()[-500:]}")
    return result


def summary(rounds):
    figures = {key: statistics.median(r[key] for r in rounds) for key in ("median", "p99", "mean")}
    return {**figures, "n": rounds[0]["n"], "isolated": all(r["isolated"] for r in rounds)}


def quartiles(values):
    if len(values) < 2:
        return values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


def paired(programs, floors, key):
    ratios = [p[key] / f[key] for p, f in zip(programs, floors) if f[key]]
    if not ratios:
        return "n/a"
    low, high = quartiles(ratios)
    return f"{statistics.median(ratios):.2f}x (IQR {low:.2f}-{high:.2f})"


def line(name, r):
    return (f"{name:<36} median {r['median']:8.1f} us   p99 {r['p99']:8.1f} us   mean {r['mean']:8.1f} us   "
            f"(n={r['n']}, clock {'20 us' if r['isolated'] else '1 ms'})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=1000, help="sequential calls on each side (default 1000)")
    parser.add_argument("--rounds", type=int, default=9, help="alternating rounds (default 9)")
    parser.add_argument("--plain", action="store_true", help="pages without cross-origin isolation (1 ms clock)")
    parser.add_argument("--minimal", default=None,
                        help="the floor program (default: bench/minimal_webview next to $TAVRIN_BINARY)")
    args = parser.parse_args()
    if not harness.BINARY:
        fail("TAVRIN_BINARY is not set")
    minimal = args.minimal or os.path.join(os.path.dirname(harness.BINARY), "bench", "minimal_webview")
    if not os.access(minimal, os.X_OK):
        fail("no floor program at " + minimal + " (ninja minimal_webview, or --minimal)")

    names = ["tavrin-desktop", "echo, bare", "echo, shaped"]
    results = {name: [] for name in names}
    loads = []
    for i in range(args.rounds):
        # A fresh session each round, the program's as well as the echoes': where the kernel places
        # a process's threads is drawn at its start and holds for its life.
        with Session(start_app=False) as s:
            s.web.routes[FLOOR_PAGE] = (200, "text/html; charset=utf-8", "<!doctype html><title>floor</title>")
            if not args.plain:
                s.web.extra_headers[WEB_APP] = ISOLATION
                s.web.extra_headers[FLOOR_PAGE] = ISOLATION
            s.launch()
            sides = {
                "tavrin-desktop": lambda: program_calls(s, args.calls),
                "echo, bare": lambda: floor_calls(s, minimal, args.calls, False),
                "echo, shaped": lambda: floor_calls(s, minimal, args.calls, True),
            }
            print(f"round {i + 1}:", flush=True)
            for name in names[i % 3:] + names[:i % 3]:
                results[name].append(sides[name]())
                print("  " + line(name, results[name][-1]), flush=True)
            loads.append(os.getloadavg()[0])

    print()
    print(f"{args.calls} sequential calls per round, {args.rounds} rounds (order rotated), medians of the rounds; "
          f"{os.cpu_count()} CPUs, load average (1 min) {min(loads):.1f}-{max(loads):.1f}, Xvfb")
    print(line("tavrin-desktop invoke(app|version)", summary(results["tavrin-desktop"])))
    print(line("minimal_webview echo, bare", summary(results["echo, bare"])))
    print(line("minimal_webview echo, shaped", summary(results["echo, shaped"])))
    for floor in ("echo, shaped", "echo, bare"):
        ratios = "   ".join(f"{key} {paired(results['tavrin-desktop'], results[floor], key)}"
                           for key in ("median", "p99", "mean"))
        aim = "   (aim: median within 1.2x)" if floor == "echo, shaped" else ""
        print(f"paired ratio to the {floor:<13} {ratios}{aim}")


if __name__ == "__main__":
    main()
