"""The web view policy, the browser sign-in hand-off and the second launch, in a real window."""
import os
import re
import socket
import subprocess
import time
import urllib.parse

from harness import ORIGIN, Session, fail, run_tests, wait_for

SOCKET_PATH = "/tmp/com_dulvix_tavrin_si.sock"


def on_web_app(s):
    wait_for(lambda: s.control.eval("location.href") == ORIGIN + "/dashboard?source=desktop",
             what="the web application in window main")


def main_url(s):
    return s.control.eval("location.href")


def external_link_leaves_for_the_system_and_the_window_stays():
    with Session(recorder=True) as s:
        on_web_app(s)
        s.control.eval("(location.href = 'https://example.org/elsewhere?x=1', true)")
        wait_for(lambda: "https://example.org/elsewhere?x=1" in s.opened(), what="the recorder to open the link")
        s.control.eval("(location.href = 'mailto:someone@example.org', true)")
        wait_for(lambda: "mailto:someone@example.org" in s.opened(), what="the mailto link")
        time.sleep(0.5)
        if main_url(s) != ORIGIN + "/dashboard?source=desktop":
            fail("window left the web application: " + str(main_url(s)))


def same_origin_window_open_makes_page_0_and_page_1():
    with Session(recorder=True) as s:
        on_web_app(s)
        s.control.eval("(window.open('/popup-one'), true)")
        wait_for(lambda: any(w["label"] == "page-0" for w in s.control.windows()), what="window page-0")
        s.web.wait_path("/popup-one")
        s.control.eval("(window.open('/popup-two'), true)")
        wait_for(lambda: any(w["label"] == "page-1" for w in s.control.windows()), what="window page-1")
        # Another origin gets no window; the system browser opens it.
        s.control.eval("(window.open('https://example.org/other'), true)")
        wait_for(lambda: "https://example.org/other" in s.opened(), what="the foreign pop-up in the browser")
        labels = sorted(w["label"] for w in s.control.windows())
        if labels != ["main", "page-0", "page-1"]:
            fail("windows: " + str(labels))


def download_never_overwrites_a_file_of_the_same_name():
    with Session() as s:
        downloads = os.path.join(s.home, "Downloads")
        with open(os.path.join(downloads, "report.csv"), "w") as f:
            f.write("the user's own file")
        s.web.routes["/files/report.csv"] = (200, "text/csv", "a,b\n1,2\n")
        s.web.extra_headers["/files/report.csv"] = [("Content-Disposition", 'attachment; filename="report.csv"')]
        on_web_app(s)
        s.control.eval("(location.href = '/files/report.csv', true)")
        saved = os.path.join(downloads, "report (1).csv")
        wait_for(lambda: os.path.exists(saved) and open(saved).read() == "a,b\n1,2\n", what="report (1).csv")
        if open(os.path.join(downloads, "report.csv")).read() != "the user's own file":
            fail("the existing file was changed")


def marker_is_defined_in_top_level_pages_of_the_origin_only():
    with Session() as s:
        s.web.routes["/framed"] = (200, "text/html", "<!doctype html><iframe src='/inner'></iframe>")
        on_web_app(s)
        if s.control.eval("window.__TAVRIN_NATIVE_AUTH__") != "desktop":
            fail("marker missing in the top-level page")
        s.control.eval("(location.href = '/framed', true)")
        s.web.wait_path("/inner")
        wait_for(lambda: s.control.eval("document.querySelector('iframe').contentDocument.readyState") == "complete",
                 what="the frame to load")
        if s.control.eval("String(document.querySelector('iframe').contentWindow.__TAVRIN_NATIVE_AUTH__)") != "undefined":
            fail("marker defined in a frame")
        s.control.eval("(window.__TAVRIN_NATIVE_AUTH__ = 'changed', true)")
        if s.control.eval("window.__TAVRIN_NATIVE_AUTH__") != "desktop":
            fail("marker is writable")


def sign_in_opens_the_browser_and_a_second_launch_completes_it():
    with Session(recorder=True) as s:
        on_web_app(s)
        s.control.eval("(location.href = '/connexion-app?lancer=google', true)")
        opened = wait_for(lambda: next((u for u in s.opened() if "/connexion-app?provider=google" in u), None),
                          what="the browser sign-in page")
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(opened).query)
        challenge = query.get("challenge", [""])[0]
        if not opened.startswith(ORIGIN + "/connexion-app?provider=google&challenge=") or \
                not re.fullmatch(r"[A-Za-z0-9_-]{43}", challenge):
            fail("browser address: " + opened)
        waiting = s.web.wait_path("/connexion-app?provider=google&attente=1")
        cookie = waiting["headers"].get("Cookie", "")
        if not re.search(r"__Host-tavrin-app-verifier=[A-Za-z0-9_-]{43}", cookie):
            fail("verifier cookie not received with the waiting page: " + repr(cookie))
        # The browser comes back through the application's scheme: the system starts the program
        # again with the link, and that launch hands it to this instance.
        code = "AbCdEfGhIjKlMnOpQrStUvWxYz012345"
        second = s.run_second("tavrin://auth?code=" + code)
        if second.returncode != 0:
            fail("second launch ended with %d: %s" % (second.returncode, second.stderr))
        s.web.wait_path("/api/auth/app-handoff/redeem?code=" + code + "&source=desktop")


def second_launch_hands_over_and_brings_the_window_back():
    with Session(window_manager=True) as s:
        on_web_app(s)
        s.control.close("main")  # as the close button does: the window hides, the program runs on
        wait_for(lambda: [w for w in s.control.windows() if w["label"] == "main" and not w["visible"]],
                 what="window main hidden")
        second = s.run_second()
        if second.returncode != 0:
            fail("second launch ended with %d" % second.returncode)
        wait_for(lambda: [w for w in s.control.windows() if w["label"] == "main" and w["visible"]],
                 what="window main visible")
        if s.program.poll() is not None:
            fail("the first instance ended")


def socket_file_of_another_user_is_not_used():
    if os.getuid() != 0:
        print("skipped: needs root to make a file of another user")
        return
    if os.path.exists(SOCKET_PATH):
        os.unlink(SOCKET_PATH)
    # Another user's listener at the shared path.
    child_ready_r, child_ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.setgid(65534)
        os.setuid(65534)
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(SOCKET_PATH)
        server.listen(4)
        os.write(child_ready_w, b"1")
        conn = None
        try:
            server.settimeout(30)
            conn, _ = server.accept()
            os._exit(3)  # somebody connected: the test reads this status
        except OSError:
            os._exit(0)
    try:
        os.read(child_ready_r, 1)
        with Session(start_app=False) as s:
            # A runtime folder that others may enter protects nothing: the /tmp path is used.
            runtime = os.path.join(s.dir, "open-runtime")
            os.makedirs(runtime, mode=0o755)
            os.chmod(runtime, 0o755)
            s.launch(extra_env={"XDG_RUNTIME_DIR": runtime})
            on_web_app(s)  # it ran as an instance of its own
        os.kill(pid, 15)
        _, status = os.waitpid(pid, 0)
        if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 3:
            fail("the program connected to another user's socket")
        if os.stat(SOCKET_PATH).st_uid != 65534:
            fail("another user's socket file was replaced")
    finally:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
        if os.path.exists(SOCKET_PATH):
            os.unlink(SOCKET_PATH)


if __name__ == "__main__":
    run_tests(external_link_leaves_for_the_system_and_the_window_stays,
              same_origin_window_open_makes_page_0_and_page_1,
              download_never_overwrites_a_file_of_the_same_name,
              marker_is_defined_in_top_level_pages_of_the_origin_only,
              sign_in_opens_the_browser_and_a_second_launch_completes_it,
              second_launch_hands_over_and_brings_the_window_back,
              socket_file_of_another_user_is_not_used)
