"""The update check of the real program against the loopback HTTPS update host.

The end-to-end build names the loopback web application as its update host
(-DTAVRIN_UPDATE_ENDPOINT=<origin>/updater.json) and trusts the test-only key of
tests/fixtures/update-key (see scripts/test.sh); packages are signed here with its secret half.
"""
import base64
import http.server
import json
import os
import subprocess
import tempfile
import threading
import time

from gi.repository import GLib  # noqa: E402

from harness import ORIGIN, Session, fail, run_tests, wait_for, within
from test_tray_menu import ITEM, bus_of, call, click, menu_items, registered_item, start_watcher

HERE = os.path.dirname(os.path.abspath(__file__))
SECRET_KEY = os.path.join(HERE, "..", "fixtures", "update-key", "test.key")


def signed(package, version):
    """base64 of the minisign signature file of `package`, trusted comment naming `version`."""
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "tavrin.tar.gz")
        with open(path, "wb") as f:
            f.write(package)
        subprocess.run(["minisign", "-S", "-s", SECRET_KEY, "-m", path, "-t",
                        "timestamp:%d\tfile:tavrin.tar.gz\tversion:%s" % (time.time(), version)],
                       check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        with open(path + ".minisig", "rb") as f:
            return base64.b64encode(f.read()).decode()


def files_holding(data, roots, since):
    """Files under `roots` changed since `since` whose content is `data`."""
    found = []
    for root in roots:
        for folder, _, names in os.walk(root):
            for name in names:
                path = os.path.join(folder, name)
                try:
                    st = os.lstat(path)
                    if st.st_mtime < since or st.st_size != len(data) or not os.path.isfile(path):
                        continue
                    with open(path, "rb") as f:
                        if f.read() == data:
                            found.append(path)
                except OSError:
                    continue
    return found


def a_newer_release_is_fetched_verified_and_kept_in_memory_only():
    package = os.urandom(3 * 1024 * 1024)
    manifest = {"version": "v1.2.4", "notes": "Corrections", "pub_date": "2026-12-16T10:00:00Z",
                "platforms": {"linux-x86_64": {"url": ORIGIN + "/releases/tavrin-1.2.4.tar.gz",
                                               "signature": signed(package, "1.2.4")}}}
    with Session(start_app=False) as s:
        start_watcher(s)
        s.web.routes["/updater.json"] = (200, "application/json", json.dumps(manifest))
        s.web.routes["/releases/tavrin-1.2.4.tar.gz"] = (200, "application/octet-stream", package)
        started = time.time()
        s.launch()
        bus = bus_of(s)
        service = registered_item(s)
        menu_path = call(bus, service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", (ITEM, "Menu")), "(v)")[0]

        def update_item_label():
            return [p.get("label") for _, p in menu_items(bus, service, menu_path)][6]
        # The first background check comes 6 s after the setup step.
        check = s.web.wait_path("/updater.json", timeout=40)
        if check["headers"].get("User-Agent") != "tavrin-updater/1.2.3":
            fail("user agent of the check: " + str(check["headers"].get("User-Agent")))
        if check["headers"].get("Accept") != "application/json":
            fail("Accept of the check: " + str(check["headers"].get("Accept")))
        download = s.web.wait_path("/releases/tavrin-1.2.4.tar.gz", timeout=20)
        if download["headers"].get("Accept") != "application/octet-stream":
            fail("Accept of the download: " + str(download["headers"].get("Accept")))
        # Downloaded and verified: the background check tells the tray item.
        wait_for(lambda: update_item_label() == "Mettre à jour vers 1.2.4…", 20, "the tray item's update text")
        if s.program.poll() is not None:
            fail("the program ended: " + s.stderr())
        written = files_holding(package, [s.dir, tempfile.gettempdir(), "/var/tmp"], started)
        if written:
            fail("the package was written to disk: " + ", ".join(written))
        if [p for p in s.web.paths() if p.startswith("/releases/")] != ["/releases/tavrin-1.2.4.tar.gz"]:
            fail("package requests: " + str(s.web.paths()))


class PlainHost:
    """A plain-http host on loopback that records what reaches it."""

    def __init__(self):
        paths = self.paths = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                paths.append(self.path)
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Trickle:
    """A package route that announces 50 MB and sends a byte every 0.2 s for as long as the
    client reads (or until released)."""

    SIZE = 50 * 1024 * 1024

    def __init__(self):
        self.released = threading.Event()
        self.completed = False

    def __call__(self, handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Length", str(self.SIZE))
        handler.end_headers()
        try:
            for _ in range(self.SIZE):
                if self.released.wait(0.2):
                    return None
                handler.wfile.write(b"x")
                handler.wfile.flush()
            self.completed = True
        except OSError:
            pass  # the client went away
        return None


def update_transfers_stay_on_https_and_quitting_ends_a_slow_download_at_once():
    plain = PlainHost()
    trickle = Trickle()
    idle, failed = "Vérifier les mises à jour", "Vérification impossible"

    def offering(url):
        return (200, "application/json", json.dumps(
            {"version": "1.2.4", "platforms": {"linux-x86_64": {"url": url, "signature": signed(b"p", "1.2.4")}}}))
    try:
        with Session(start_app=False) as s:
            start_watcher(s)
            # The manifest's address moves to plain http, from the very first (background) check.
            s.web.routes["/updater.json"] = (302, "text/plain", "moved")
            s.web.extra_headers["/updater.json"] = [("Location", plain.url + "/updater.json")]
            s.web.routes["/releases/moved.tar.gz"] = (302, "text/plain", "moved")
            s.web.extra_headers["/releases/moved.tar.gz"] = [("Location", plain.url + "/p.tar.gz")]
            s.web.routes["/releases/slow.tar.gz"] = (200, "application/octet-stream", trickle)
            program = s.launch()
            bus = bus_of(s)
            service = registered_item(s)
            menu_path = call(bus, service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                             GLib.Variant("(ss)", (ITEM, "Menu")), "(v)")[0]
            item_id = menu_items(bus, service, menu_path)[6][0]

            def label():
                return dict(menu_items(bus, service, menu_path))[item_id].get("label")

            def manual_check(path):
                """Chooses the tray item until a check asks for `path`, then waits for its end."""
                wait_for(lambda: label() == idle, 30, "the tray item's idle text")
                before = s.web.paths().count(path)
                # A check still running (the background one) turns a manual one away silently.
                wait_for(lambda: click(bus, service, menu_path, item_id) or
                         within(lambda: s.web.paths().count(path) > before, 2), 40, "a manual check asking " + path)
                wait_for(lambda: label() == failed, 30, "\"" + failed + "\" after asking " + path)

            s.web.wait_path("/updater.json", timeout=40)
            cases = [("manifest redirected to http", None, "/updater.json"),
                     ("package at an http address", plain.url + "/p.tar.gz", "/updater.json"),
                     ("package redirected to http", ORIGIN + "/releases/moved.tar.gz", "/releases/moved.tar.gz")]
            for name, package_url, asked in cases:
                if package_url:
                    s.web.extra_headers.pop("/updater.json", None)
                    s.web.routes["/updater.json"] = offering(package_url)
                manual_check(asked)
                if plain.paths:
                    fail(name + ": the plain-http host was asked " + str(plain.paths))

            # Quitting while the host holds a download open ends the process all the same.
            s.web.routes["/updater.json"] = offering(ORIGIN + "/releases/slow.tar.gz")
            wait_for(lambda: label() == idle, 30, "the tray item's idle text")
            click(bus, service, menu_path, item_id)
            s.web.wait_path("/releases/slow.tar.gz", timeout=30)
            s.control.call({"op": "exit", "status": 0})
            try:
                status = program.wait(30)  # only a guard against a hang: the transfer never ends
            except subprocess.TimeoutExpired:
                fail("the program did not end while a download was held open")
            if status != 0:
                fail("quit ended with %d: %s" % (status, s.stderr()[-2000:]))
            if trickle.completed:
                fail("the download ran to its end before the program ended")
            trickle.released.set()
    finally:
        trickle.released.set()
        plain.stop()


if __name__ == "__main__":
    run_tests(a_newer_release_is_fetched_verified_and_kept_in_memory_only,
              update_transfers_stay_on_https_and_quitting_ends_a_slow_download_at_once)
