"""Round trip of one page call through the bridge, against a bare custom-scheme echo (the floor).

In one session (the end-to-end harness): the real program on the web application page in window
"main" makes sequential `__TAVRIN_BRIDGE__.invoke('plugin:app|version')` calls, each timed with
performance.now() in the page; then bench/minimal_webview echo makes as many sequential POSTs
from an https page of the same loopback server to a custom scheme that answers at once with the
request body. Both pages are served cross-origin isolated (Cross-Origin-Opener-Policy and
Cross-Origin-Embedder-Policy): otherwise WebKit rounds performance.now() to whole milliseconds,
coarser than one call; isolated, its step is 20 us. --plain measures without those headers
(the means stay comparable, medians and p99 are then whole milliseconds).

    TAVRIN_BINARY=<build>/tavrin-desktop python3 bench/bridge_roundtrip.py [--calls 1000] [--rounds 5]
        [--plain] [--minimal <build>/bench/minimal_webview]

The two sides alternate for --rounds rounds (the program stays up, the floor starts afresh
each round); the summary is the median of the rounds' figures.

Needs a build with -DTAVRIN_TEST_HOOKS=ON -DTAVRIN_ORIGIN=https://127.0.0.1:47443. Prints figures
only (the aim is to stay within 1.2x of the floor); nothing here passes or fails on a number.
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


def floor_calls(s, minimal, calls):
    done = subprocess.run([minimal, "echo", str(calls), ORIGIN + FLOOR_PAGE, s.web.cert], env=s.env(), cwd=s.dir,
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


def line(name, r):
    return (f"{name:<34} median {r['median']:8.1f} us   p99 {r['p99']:8.1f} us   mean {r['mean']:8.1f} us   "
            f"(n={r['n']}, clock {'20 us' if r['isolated'] else '1 ms'})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=1000, help="sequential calls on each side (default 1000)")
    parser.add_argument("--rounds", type=int, default=5, help="alternating rounds (default 5)")
    parser.add_argument("--plain", action="store_true", help="pages without cross-origin isolation (1 ms clock)")
    parser.add_argument("--minimal", default=None,
                        help="the floor program (default: bench/minimal_webview next to $TAVRIN_BINARY)")
    args = parser.parse_args()
    if not harness.BINARY:
        fail("TAVRIN_BINARY is not set")
    minimal = args.minimal or os.path.join(os.path.dirname(harness.BINARY), "bench", "minimal_webview")
    if not os.access(minimal, os.X_OK):
        fail("no floor program at " + minimal + " (ninja minimal_webview, or --minimal)")

    with Session(start_app=False) as s:
        s.web.routes[FLOOR_PAGE] = (200, "text/html; charset=utf-8", "<!doctype html><title>floor</title>")
        if not args.plain:
            s.web.extra_headers[WEB_APP] = ISOLATION
            s.web.extra_headers[FLOOR_PAGE] = ISOLATION
        s.launch()
        programs, floors = [], []
        for i in range(args.rounds):
            programs.append(program_calls(s, args.calls))
            floors.append(floor_calls(s, minimal, args.calls))
            print(f"round {i + 1}:", flush=True)
            print("  " + line("tavrin-desktop", programs[-1]), flush=True)
            print("  " + line("minimal_webview", floors[-1]), flush=True)
    program, floor = summary(programs), summary(floors)

    print()
    load = ", ".join(f"{v:.1f}" for v in os.getloadavg())
    print(f"{args.calls} sequential calls per round, {args.rounds} rounds, medians of the rounds; "
          f"{os.cpu_count()} CPUs, load average {load}, Xvfb")
    print(line("tavrin-desktop invoke(app|version)", program))
    print(line("minimal_webview echo fetch", floor))
    ratios = "   ".join(f"{key} " + (f"{program[key] / floor[key]:.2f}x" if floor[key] else "n/a")
                         for key in ("median", "p99", "mean"))
    print(f"ratio to the floor: {ratios}   (aim: within 1.2x)")


if __name__ == "__main__":
    main()
