"""Endurance of one tavrin-desktop process: a day's worth of work, then its resources.

In one process, after a warm-up round of every activity:
  10,000 page calls, 500 notifications, 100 second launches, 50 update checks against the
  loopback update host (alternately no newer release, and a newer one whose signature fails),
  50 sign-in starts each followed by its completion link (50 more launches), 2 kills of the web
  process with recovery (3 with the warm-up's), then the update made ready and 100 offers of it
  (tray item -> pill shown -> dismissed from the pill).
The main process's resident memory (VmRSS), open descriptors and threads are read after the
warm-up and at the end; the aim is less than 5 MB of growth and the warm-up counts of
descriptors and threads.

    TAVRIN_BINARY=<build>/tavrin-desktop python3 bench/endurance.py [--scale 0.1]

Needs a test build as the end-to-end tests use (see scripts/test.sh: loopback origin, test hooks,
the loopback update endpoint and the test-only update key). --scale multiplies every count (for
a quick try). Exits with 1 when a target is missed, after printing every figure. No other
tavrin-desktop may run on the machine meanwhile (end-to-end tests take the lock
/tmp/tavrin-e2e.lock; take it too).
"""
import argparse
import json
import os
import random
import signal
import string
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from gi.repository import GLib  # noqa: E402

from harness import ORIGIN, Session, fail, wait_for, within  # noqa: E402
from test_tray_menu import ITEM, bus_of, call, click, menu_items, registered_item, start_watcher  # noqa: E402
from test_update_check import signed  # noqa: E402

DASHBOARD = ORIGIN + "/dashboard?source=desktop"
LOADED_PAGE = ("<!doctype html><title>web app</title>"
               "<script>addEventListener('load', () => fetch('/loaded'))</script>")
IDLE_LABEL = "Vérifier les mises à jour"
SEARCHING = "Recherche de mise à jour…"
# Sequential page calls in the page, `n` at a time; resolves to the number that succeeded.
CALLS = """(async () => {{
  let ok = 0;
  for (let i = 0; i < {n}; i++) {{
    const v = await window.__TAVRIN_BRIDGE__.invoke(i % 2 ? 'plugin:app|version' : 'set_dock_badge',
                                                   i % 2 ? {{}} : {{count: i % 7}});
    if (i % 2 === 0 || typeof v === 'string') ok++;
  }}
  return ok;
}})()"""
NOTIFY = ("window.__TAVRIN_BRIDGE__.invoke('notify_desktop', {{payload: {{title: 'Appel ' + {i}, "
          "body: 'Message ' + {i}, sound: {i} % 2 === 0}}}}).then(() => true, e => String(e))")


def resources(pid):
    with open("/proc/%d/status" % pid) as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    return {"rss_kb": int(status["VmRSS"].split()[0]), "anon_kb": int(status["RssAnon"].split()[0]),
            "fds": len(os.listdir("/proc/%d/fd" % pid)),
            "threads": len(os.listdir("/proc/%d/task" % pid))}


class Endurance:
    def __init__(self, s, scale):
        self.s = s
        self.scale = scale
        self.counts = {}
        self.bus = bus_of(s)
        self.service = registered_item(s)
        self.menu_path = call(self.bus, self.service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                              "Get", GLib.Variant("(ss)", (ITEM, "Menu")), "(v)")[0]
        self.check_item = next(i for i, p in menu_items(self.bus, self.service, self.menu_path)
                               if p.get("label") == IDLE_LABEL)

    def n(self, count):
        return max(1, int(count * self.scale))

    def add(self, what, count):
        self.counts[what] = self.counts.get(what, 0) + count

    def label(self):
        return dict(menu_items(self.bus, self.service, self.menu_path))[self.check_item].get("label")

    def on_web_app(self):
        wait_for(lambda: self.s.control.eval("location.href") == DASHBOARD, 40, "the web application")

    # -- activities ----------------------------------------------------------------------------
    def page_calls(self, total):
        done = 0
        while done < total:
            n = min(1000, total - done)
            ok = self.s.control.eval(CALLS.format(n=n))
            if ok != n:
                fail("page calls: %s of %d answered" % (ok, n))
            done += n
        self.add("page calls", total)

    def notifications(self, total):
        before = len(self.s.events("notify"))
        for i in range(total):
            answer = self.s.control.eval(NOTIFY.format(i=i))
            if answer is not True:
                fail("notification %d: %s" % (i, answer))
        wait_for(lambda: len(self.s.events("notify")) >= before + total, 30, "the notifications at the daemon")
        self.add("notifications", total)

    def second_launches(self, total):
        for i in range(total):
            args = () if i % 2 else ("--flag-%d" % i,)
            done = self.s.run_second(*args)
            if done.returncode != 0:
                fail("second launch %d ended with %d: %s" % (i, done.returncode, done.stderr[-2000:]))
        self.add("second launches", total)

    def update_checks(self, total):
        for i in range(total):
            self.s.web.manifest = "same" if i % 2 else "bad-signature"
            before = self.s.web.paths().count("/updater.json")
            packages = self.s.web.paths().count("/releases/bad.tar.gz")
            wait_for(lambda: self.label() != SEARCHING, 30, "the end of the previous check")
            # A click while a background check runs is absorbed by it: click again.
            for _ in range(5):
                click(self.bus, self.service, self.menu_path, self.check_item)
                if within(lambda: self.s.web.paths().count("/updater.json") > before, 5):
                    break
            else:
                fail("update check %d was never made" % i)
            if self.s.web.manifest == "bad-signature":
                wait_for(lambda: self.s.web.paths().count("/releases/bad.tar.gz") > packages, 30, "the package")
            wait_for(lambda: self.label() in ("Tavrin 1.2.3 est à jour", "Vérification impossible"), 30,
                     "the outcome of update check %d (label %r)" % (i, self.label()))
        self.add("update checks", total)

    def make_update_ready(self):
        self.s.web.manifest = "newer"
        wait_for(lambda: self.label() != SEARCHING, 30, "the end of the previous check")
        click(self.bus, self.service, self.menu_path, self.check_item)
        wait_for(lambda: self.label() == "Mettre à jour vers 1.2.4…", 60, "the ready update")

    def pill_window(self):
        return next((w for w in self.s.control.windows() if w["label"] == "update-pill"), None)

    def pill_cycles(self, total):
        for i in range(total):
            click(self.bus, self.service, self.menu_path, self.check_item)
            wait_for(lambda: (self.pill_window() or {}).get("visible"), 10, "the pill shown")
            # A pill is shown while its page may still be loading: dismiss once its script has
            # asked for the pending update and written the label.
            wait_for(lambda: self.s.control.eval("document.getElementById('label').textContent",
                                                 "update-pill") == "Tavrin 1.2.4 est prêt", 10, "the pill's label")
            self.s.control.eval("window.__TAVRIN_BRIDGE__.invoke('dismiss_update_pill')", "update-pill")
            wait_for(lambda: not (self.pill_window() or {}).get("visible"), 10, "the pill hidden")
        self.add("pill offers", total)

    def sign_ins(self, total):
        for i in range(total):
            waiting = self.s.web.paths().count("/connexion-app?provider=microsoft&attente=1")
            # Answered before the document goes, so the control socket is not left waiting.
            self.s.control.eval("(setTimeout(() => { location.href = %s; }, 0), true)"
                                % json.dumps(ORIGIN + "/connexion-app?lancer=microsoft"))
            wait_for(lambda: self.s.web.paths().count("/connexion-app?provider=microsoft&attente=1") > waiting, 30,
                     "the waiting page of sign-in %d" % i)
            code = "".join(random.choice(string.ascii_letters + string.digits) for _ in range(32))
            done = self.s.run_second("tavrin://auth?code=" + code)
            if done.returncode != 0:
                fail("completion link %d: second launch ended with %d" % (i, done.returncode))
            self.s.web.wait_path("/api/auth/app-handoff/redeem?code=%s&source=desktop" % code, 30)
            # The next start is made from the redeem page, once it is the window's document.
            wait_for(lambda: self.s.control.eval("location.search") == "?code=%s&source=desktop" % code, 30,
                     "the redeem page of sign-in %d" % i)
        wait_for(lambda: len(self.s.opened()) >= self.counts.get("sign-ins", 0) + total, 30, "the browser openings")
        self.add("sign-ins", total)
        self.s.control.navigate(DASHBOARD)
        self.on_web_app()

    def kill_web_process(self):
        loaded = self.s.web.paths().count("/loaded")
        for pid in wait_for(self.s.web_processes, what="the web process"):
            os.kill(pid, signal.SIGKILL)
        wait_for(lambda: self.s.web.paths().count("/loaded") > loaded, 60, "the web application after the kill")
        self.on_web_app()
        self.add("web process kills", 1)

    def settle(self):
        """Lets timers of the activities run out (the tray text comes back after 4 s)."""
        time.sleep(6)


def serve_updates(web):
    package = os.urandom(256 * 1024)
    newer = {"version": "1.2.4", "notes": "Corrections", "pub_date": "2026-12-16T10:00:00Z",
             "platforms": {"linux-x86_64": {"url": ORIGIN + "/releases/tavrin-1.2.4.tar.gz",
                                            "signature": signed(package, "1.2.4")}}}
    bad = {"version": "1.2.5", "platforms": {"linux-x86_64": {"url": ORIGIN + "/releases/bad.tar.gz",
                                                              "signature": signed(package[1:], "1.2.5")}}}
    same = {"version": "1.2.3", "platforms": {"linux-x86_64": {"url": ORIGIN + "/releases/none.tar.gz",
                                                               "signature": signed(b"x", "1.2.3")}}}
    web.manifest = "same"
    web.routes["/updater.json"] = (200, "application/json",
                                   lambda h: json.dumps({"same": same, "bad-signature": bad, "newer": newer}[web.manifest]))
    web.routes["/releases/tavrin-1.2.4.tar.gz"] = (200, "application/octet-stream", package)
    web.routes["/releases/bad.tar.gz"] = (200, "application/octet-stream", package)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--samples", help="write every sample as JSON lines to this file")
    options = parser.parse_args()

    with Session(window_manager=True, fakes=True, recorder=True, start_app=False) as s:
        start_watcher(s)
        s.web.routes["/dashboard"] = (200, "text/html", LOADED_PAGE)
        serve_updates(s.web)
        s.launch()
        e = Endurance(s, options.scale)
        e.on_web_app()
        pid = s.program.pid
        samples = []

        def sample(phase):
            r = resources(pid)
            r.update(phase=phase, t=round(time.monotonic() - started, 1), counts=dict(e.counts))
            samples.append(r)
            print("%-20s %6.0f s  rss %6.1f MB (anonymous %6.1f)  fds %4d  threads %3d"
                  % (phase, r["t"], r["rss_kb"] / 1024, r["anon_kb"] / 1024, r["fds"], r["threads"]), flush=True)
            return r

        started = time.monotonic()
        sample("started")
        # Warm-up: every activity at a small scale, so that caches, pools and lazily made
        # objects exist before the reference is taken. The pill comes last: once an update is
        # ready, the tray item offers it instead of checking.
        e.page_calls(500)
        e.notifications(10)
        e.second_launches(5)
        # The first background check (6 s after start) is let through before the manual ones,
        # which it would otherwise silently absorb.
        wait_for(lambda: "/updater.json" in s.web.paths(), 30, "the first background check")
        e.update_checks(4)
        e.sign_ins(3)
        e.kill_web_process()
        e.page_calls(500)
        e.settle()
        warm = sample("after warm-up")
        warm_counts = dict(e.counts)

        for _ in range(2):
            e.page_calls(e.n(5000))
            sample("page calls")
            e.notifications(e.n(250))
            sample("notifications")
            e.second_launches(e.n(50))
            sample("second launches")
            e.update_checks(e.n(25))
            sample("update checks")
            e.sign_ins(e.n(25))
            sample("sign-ins")
            e.kill_web_process()
            sample("web process killed")
        e.make_update_ready()
        e.pill_cycles(e.n(100))
        e.settle()
        end = sample("end")

        counts = {k: v - warm_counts.get(k, 0) for k, v in e.counts.items()}
        print("\nafter warm-up, in the same process: " + ", ".join("%d %s" % (v, k) for k, v in counts.items()))
        growth = (end["rss_kb"] - warm["rss_kb"]) / 1024
        print("RSS      %.1f MB -> %.1f MB (growth %+.1f MB; target < 5 MB)" % (warm["rss_kb"] / 1024,
                                                                          end["rss_kb"] / 1024, growth))
        print("fds      %d -> %d" % (warm["fds"], end["fds"]))
        print("threads  %d -> %d" % (warm["threads"], end["threads"]))
        if options.samples:
            with open(options.samples, "w") as f:
                for r in samples:
                    f.write(json.dumps(r) + "\n")
        if s.program.poll() is not None:
            fail("the program ended: " + s.stderr()[-3000:])
        # Quitting after all that must still work (and lets a sanitized build check for leaks).
        s.control.call({"op": "exit", "status": 0})
        try:
            status = s.program.wait(60)
        except subprocess.TimeoutExpired:
            fail("the program did not quit")
        if status != 0:
            fail("the program quit with %d: %s" % (status, s.stderr()[-3000:]))
        missed = growth >= 5 or end["fds"] > warm["fds"] or end["threads"] > warm["threads"]
        print("targets " + ("MISSED" if missed else "met"))
        sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
