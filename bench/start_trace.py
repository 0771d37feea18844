"""What each process waits for during a start: one start of tavrin-desktop and one of the bare
WebKitGTK floor under `strace -f`, then, for the UI process, the web process and the network
process, every stretch longer than --gap ms in which the process's main thread made no traced
system call, with the calls on either side and what the other threads of the tree did then.

    TAVRIN_BINARY=<build>/tavrin-desktop python3 bench/start_trace.py [--gap 60] [--keep DIR]

Futex waits are not traced (that would slow the start down too much), so a stretch is either
work on the processor or a wait for another thread; the calls around it and the other
threads' calls inside it tell which (for instance a session-bus connection just before it and
a reply on that bus at its end). Run it in a private network namespace, as the other start
scripts. Shows where time goes; nothing here passes or fails.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

import harness  # noqa: E402
import startup_probe as probe  # noqa: E402
from harness import Session  # noqa: E402

CALLS = "trace=%process,connect,sendmsg,recvmsg,openat,poll,ppoll,fcntl"
LINE = re.compile(r"(\d+) +(\d+\.\d+) (.*)")
KINDS = (("UI process", None), ("network process", "WebKitNetworkProcess\""), ("web process", "WebKitWebProcess\""))


def traced_start(subject, folder, keep):
    out = os.path.join(keep or folder, subject + ".strace")
    trace = os.path.join(folder, subject + ".steps")
    page, _ = probe.floor_page(folder)
    with Session(start_app=False) as s:
        env = s.env()
        env.pop("WEBKIT_DISABLE_COMPOSITING_MODE")
        env.update({"TAVRIN_TEST_START_TRACE": trace, "TAVRIN_TEST_CERT": s.web.cert})
        if subject == "tavrin-desktop":
            argv = [harness.BINARY]
        else:
            minimal = os.path.join(os.path.dirname(harness.BINARY), "bench", "minimal_webview")
            argv = [minimal, "probe", page, harness.ORIGIN, s.web.cert, "default"]
        wall, spawned = time.time(), time.monotonic()
        p = subprocess.Popen(["strace", "-f", "-ttt", "--seccomp-bpf", "-o", out, "-e", CALLS, *argv], env=env,
                             cwd=s.dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            health = probe.arrival(s, p, probe.HEALTH) - spawned
        finally:
            probe.stop(p)
    steps = {}
    if os.path.exists(trace):
        with open(trace) as f:
            for line in f:
                at, name = line.split(maxsplit=1)
                steps[name.strip()] = int(at) / 1e6 - spawned
    return out, wall, health, steps


def report(path, wall, gap):
    events, owner, first = [], {}, None
    with open(path, errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            tid, at, call = m.group(1), float(m.group(2)) - wall, m.group(3)
            if "resumed>" in call or ("ENOENT" in call and "openat" in call):
                continue
            first = first or tid
            kind = next((k for k, marker in KINDS if marker and marker in call and call.startswith("execve(")), None)
            if kind:
                owner[tid] = (kind, tid)
            elif tid not in owner:
                owner[tid] = ("UI process", first)
            c = re.search(r"clone3?\(.*= (\d+)", call)
            if c and "CLONE_THREAD" in call:
                owner[c.group(1)] = owner[tid]
            events.append((at, tid, call))
    mains = {kind: main for kind, main in set(owner.values())}
    for kind, _ in KINDS:
        main = mains.get(kind)
        if not main:
            continue
        mine = [e for e in events if e[1] == main]
        print(f"  {kind} (main thread {main}), from {mine[0][0] * 1000:.0f} ms after the spawn:")
        for before, after in zip(mine, mine[1:]):
            if after[0] - before[0] < gap:
                continue
            print(f"    {before[0] * 1000:6.0f} -> {after[0] * 1000:6.0f} ms ({(after[0] - before[0]) * 1000:.0f} ms) "
                  f"after {before[2][:90]}")
            others = [e for e in events if before[0] < e[0] < after[0] and e[1] != main
                      and re.match(r"(sendmsg|connect|execve|clone)", e[2])]
            for at, tid, call in others[:6]:
                print(f"        {at * 1000:6.0f} {owner.get(tid, ('?',))[0]} thread {tid}: {call[:90]}")
            if len(others) > 6:
                print(f"        ... {len(others) - 6} more")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--gap", type=float, default=60.0, help="ms without a traced call on a main thread")
    parser.add_argument("--keep", default=None, help="folder to keep the strace logs in")
    args = parser.parse_args()
    if not harness.BINARY:
        harness.fail("TAVRIN_BINARY is not set")
    if not shutil.which("strace"):
        harness.fail("strace is not installed")
    folder = tempfile.mkdtemp(prefix="tavrin-trace-")
    try:
        for subject in ("tavrin-desktop", "minimal_webview"):
            path, wall, health, steps = traced_start(subject, folder, args.keep)
            print(f"{subject}: health probe {health * 1000:.0f} ms after the spawn (under strace), load average "
                  f"{os.getloadavg()[0]:.1f}")
            if steps:
                print("  steps: " + ", ".join(f"{k} {v * 1000:.0f}" for k, v in sorted(steps.items(), key=lambda i: i[1])))
            report(path, wall, args.gap / 1000)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
