"""The update check of the real program against the loopback HTTPS update host.

The end-to-end build names the loopback web application as its update host
(-DTAVRIN_UPDATE_ENDPOINT=<origin>/updater.json) and trusts the test-only key of
tests/fixtures/update-key (see scripts/test.sh); packages are signed here with its secret half.
"""
import base64
import json
import os
import subprocess
import tempfile
import time

from gi.repository import GLib  # noqa: E402

from harness import ORIGIN, Session, fail, run_tests, wait_for
from test_tray_menu import ITEM, bus_of, call, menu_items, registered_item, start_watcher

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


if __name__ == "__main__":
    run_tests(a_newer_release_is_fetched_verified_and_kept_in_memory_only)
