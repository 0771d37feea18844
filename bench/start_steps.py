"""Where the time between exec and the start page's health probe goes, for tavrin-desktop and
for the bare WebKitGTK floor, in the shipped rendering configuration; how many starts stalled,
and the start ratio.

For each start (a fresh session each, in a network namespace of its own, the two programs
interleaved with the order rotated), in milliseconds after the spawn:
  - when the kernel started the process, and its web and network processes (from
    /proc/<pid>/stat, 10 ms steps);
  - the program's own steps, written by test builds to TAVRIN_TEST_START_TRACE: the shell's build
    entered, services set up, GTK initialised, web context made, setup step entered, first load
    asked, app-local page asked for and answered, page committed, setup step done; the floor
    writes its page asked for and answered, committed and loaded the same way;
  - the health probe's arrival at the loopback server.
Prints the median of each over the rounds, in the order they happen, then the stalled starts:
a start is stalled when the gap from its web process's start to the health probe exceeds the
same program's median gap by more than 200 ms (--stall); each stalled start of the program is
shown step by step beside the medians, so the step that waited stands out. Last, the start
ratio (program / floor, spawn -> health probe): median of the paired rounds' ratios and ratio of
the medians.

    TAVRIN_BINARY=<build>/tavrin-desktop python3 bench/start_steps.py [--runs 50] [--stall 200] [--mode off]

Needs a build with -DTAVRIN_TEST_HOOKS=ON -DTAVRIN_ORIGIN=https://127.0.0.1:47443.
"""
import argparse
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

import harness  # noqa: E402
import startup_probe as probe  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--stall", type=float, default=probe.STALL * 1000,
                        help="ms above the median engine gap that makes a start stalled (default 200)")
    parser.add_argument("--minimal", default=None)
    parser.add_argument("--mode", choices=("shipped", "off"), default="shipped",
                        help="rendering: what each program chooses (default), or GL compositing off on both sides")
    args = parser.parse_args()
    if not harness.BINARY:
        harness.fail("TAVRIN_BINARY is not set")
    minimal = args.minimal or os.path.join(os.path.dirname(harness.BINARY), "bench", "minimal_webview")
    options = {"minimal": os.path.abspath(minimal), "chromium": "", "warm": False, "settle": 0,
               "clean_wait": 0, "memory": False}
    names = ("tavrin-desktop", "minimal_webview")
    runs = {n: [] for n in names}
    for i in range(args.runs):
        for name in (names if i % 2 == 0 else names[::-1]):
            runs[name].append(probe.run_start(name, args.mode, options))
        ours, floor = runs["tavrin-desktop"][-1]["steps"], runs["minimal_webview"][-1]["steps"]
        print(f"round {i + 1}: program {ours['health probe'] * 1000:.0f} ms "
              f"(engine {(probe.engine_gap(ours) or 0) * 1000:.0f}), floor {floor['health probe'] * 1000:.0f} ms "
              f"(engine {(probe.engine_gap(floor) or 0) * 1000:.0f}), load {runs['tavrin-desktop'][-1]['load']:.1f}",
              flush=True)

    every = runs["tavrin-desktop"] + runs["minimal_webview"]
    print(f"\n{args.runs} rounds, rendering {args.mode}, {probe.load_line(every)}; ms after spawn, medians")
    medians = {}
    for name in names:
        print(name)
        steps = {k for r in runs[name] for k in r["steps"]}
        medians[name] = {k: statistics.median(r["steps"][k] for r in runs[name] if k in r["steps"])
                         for k in steps}
        for k in sorted(medians[name], key=medians[name].get):
            print(f"  {medians[name][k] * 1000:8.1f}  {k}")

    limit = args.stall / 1000
    print(f"\nstalled starts: web process start -> {probe.HEALTH} more than {args.stall:.0f} ms above the "
          "same program's median")
    for name in names:
        print(probe.stall_line(name, runs[name], limit))
    stalled, _ = probe.stalls(runs["tavrin-desktop"], limit)
    for i in stalled:
        steps = runs["tavrin-desktop"][i]["steps"]
        print(f"  program's stalled start {i + 1} (load {runs['tavrin-desktop'][i]['load']:.1f}), ms: "
              + ", ".join(f"{k} {steps[k] * 1000:.0f} ({medians['tavrin-desktop'].get(k, 0) * 1000:.0f})"
                          for k in sorted(steps, key=steps.get)))
    print("start tavrin-desktop / minimal_webview (spawn -> health probe): " +
          probe.ratio([r["steps"]["health probe"] for r in runs["tavrin-desktop"]],
                      [r["steps"]["health probe"] for r in runs["minimal_webview"]]))


if __name__ == "__main__":
    main()
