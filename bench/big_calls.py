"""Memory and main-thread stall of page calls over the 16 MiB limit, on both transports.

In one session (the end-to-end harness), window "main" on the web application makes, in turn:
  fetch-400MB      invoke() with a 400 MB byte array over the request transport (with the key),
  wrong-key-400MB  a 400 MB POST to the IPC endpoint with a wrong key (any frame can send it),
  message-17MiB    invoke() with a 17 MiB byte array over the message transport (the request
                   transport blocked by the page's content security policy),
  message-text-17MiB  the same with a 17 MiB string argument (JSON text).
For each it prints the growth of the program's peak resident memory (VmHWM, reset before each
case through /proc/<pid>/clear_refs, so root is needed) and of its current
resident memory (VmRSS) once the answer has come, the same for the web process, and the longest
the program's main thread left a control request waiting while the call was under way (a second
control connection asks for the window list every 10 ms).

    TAVRIN_BINARY=<build>/tavrin-desktop python3 bench/big_calls.py

Run it in a network namespace of its own (the web application listens on a fixed loopback
port): unshare -n sh -c 'ip link set lo up && python3 bench/big_calls.py'. Needs a build with
-DTAVRIN_TEST_HOOKS=ON -DTAVRIN_ORIGIN=https://127.0.0.1:47443. Prints figures only.
"""
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

from harness import ORIGIN, Control, Session, fail, wait_for  # noqa: E402
from test_page_bridge import BLOCK_REQUESTS  # noqa: E402


CASES = [
    ("fetch-400MB", "window.__TAVRIN_BRIDGE__.invoke('notify_desktop', new Uint8Array(400 * 1000 * 1000))"
                    ".then(v => 'ok', e => String(e))"),
    ("wrong-key-400MB", "fetch('ipc://localhost/notify_desktop', {method: 'POST', body: new Uint8Array(400 * 1000 * 1000),"
                        " headers: {'Tavrin-Bridge-Key': 'guess', 'Tavrin-Callback': '1', 'Tavrin-Error': '2'}})"
                        ".then(r => 'status ' + r.status, e => String(e))"),
    ("message-17MiB", "window.__TAVRIN_BRIDGE__.invoke('notify_desktop', new Uint8Array(17 * 1024 * 1024))"
                      ".then(v => 'ok', e => String(e))"),
    ("message-text-17MiB", "window.__TAVRIN_BRIDGE__.invoke('notify_desktop', {payload: 'x'.repeat(17 * 1024 * 1024)})"
                           ".then(v => 'ok', e => String(e))"),
]


def reset_peak(pid):
    # Writing 5 to clear_refs sets the peak back to the current resident size.
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def memory_mb(pid):
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmHWM", "VmRSS"):
                values[key] = int(rest.split()[0]) / 1024
    return values


class StallProbe(threading.Thread):
    """Asks the program for its windows every 10 ms; keeps the longest wait for an answer."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.control = Control(path)
        self.control.connect()
        self.control.sock.settimeout(120)
        self.longest = 0.0
        self.running = True

    def run(self):
        while self.running:
            started = time.monotonic()
            try:
                self.control.windows()
            except BaseException:  # no answer within the socket's time: the longest wait is that
                self.longest = max(self.longest, time.monotonic() - started)
                return
            self.longest = max(self.longest, time.monotonic() - started)
            time.sleep(0.01)


def main():
    with Session() as s:
        wait_for(lambda: s.control.eval("location.href") == ORIGIN + "/dashboard?source=desktop",
                 what="the web application in window main")
        s.control.sock.settimeout(180)
        web = wait_for(s.web_processes, what="the web process")[0]
        print("%-20s %-70s %12s %12s %12s %12s %10s" % ("case", "answer", "main peak+", "main rss+", "web peak+",
                                                         "web rss+", "stall ms"))
        for name, js in CASES:
            if name.startswith("message") and s.control.eval("window.blocked === true") is not True:
                if s.control.eval(BLOCK_REQUESTS) is not True:
                    fail("the request transport could not be blocked")
                s.control.eval("(window.blocked = true)")
            reset_peak(s.program.pid)
            reset_peak(web)
            main_before, web_before = memory_mb(s.program.pid), memory_mb(web)
            probe = StallProbe(s.control.path)
            probe.start()
            # Started and read back in steps: one evaluation is given up after 12 s.
            s.control.eval("(window.answer = undefined, (%s).then(a => { window.answer = a; }), true)" % js)
            answer = wait_for(lambda: s.control.eval("window.answer"), timeout=600, what=name + " to be answered")
            probe.running = False
            probe.join()
            time.sleep(1)  # what is given back soon after the answer counts as given back
            main_after, web_after = memory_mb(s.program.pid), memory_mb(web)
            print("%-20s %-70s %12.0f %12.0f %12.0f %12.0f %10.0f" % (
                name, str(answer)[:70], main_after["VmHWM"] - main_before["VmHWM"],
                main_after["VmRSS"] - main_before["VmRSS"], web_after["VmHWM"] - web_before["VmHWM"],
                web_after["VmRSS"] - web_before["VmRSS"], probe.longest * 1000), flush=True)


if __name__ == "__main__":
    main()
