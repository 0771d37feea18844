"""The window survives the end of its web process."""
import os
import signal
import time

from harness import ORIGIN, Session, fail, run_tests, wait_for

DASHBOARD = ORIGIN + "/dashboard?source=desktop"


def kill_web_processes(s):
    pids = wait_for(s.web_processes, what="the web process of window main")
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
    return pids


def address(s):
    return next((w["url"] for w in s.control.windows() if w["label"] == "main"), None)


# The web application tells the server when a document of it has loaded, so the test never
# talks to a document that is being replaced.
LOADED_PAGE = ("<!doctype html><title>web app</title>"
               "<script>addEventListener('load', () => fetch('/loaded'))</script>")


def main_comes_back_through_its_start_page_and_page_calls_work_again():
    with Session() as s:
        s.web.routes["/dashboard"] = (200, "text/html", LOADED_PAGE)
        s.web.wait_path("/loaded")
        wait_for(lambda: s.control.eval("location.href") == DASHBOARD, what="the web application")
        dashboards = s.web.paths().count("/dashboard?source=desktop")
        gone = kill_web_processes(s)
        # The start page comes back and opens the web application again.
        wait_for(lambda: s.web.paths().count("/dashboard?source=desktop") > dashboards,
                 what="the web application to be opened again")
        wait_for(lambda: s.web.paths().count("/loaded") > 1, what="the web application's document")
        if set(s.web_processes()) & set(gone):
            fail("the killed web process is still there")
        answer = s.control.eval("window.__TAVRIN_BRIDGE__.invoke('set_dock_badge', {count: 3})"
                                ".then(v => ({ok: v}), e => ({err: e}))")
        if answer != {"ok": None}:
            fail("page calls do not work after the web process came back: " + str(answer))


def a_web_process_that_keeps_dying_leaves_the_start_page_offline():
    with Session() as s:
        wait_for(lambda: s.control.eval("location.href") == DASHBOARD, what="the web application")
        for round in range(3):
            dashboards = s.web.paths().count("/dashboard?source=desktop")
            kill_web_processes(s)
            wait_for(lambda: s.web.paths().count("/dashboard?source=desktop") > dashboards,
                     what="recovery %d" % (round + 1))
            wait_for(lambda: address(s) == DASHBOARD, what="the web application again")
        dashboards = s.web.paths().count("/dashboard?source=desktop")
        kill_web_processes(s)
        wait_for(lambda: address(s) == "pages://localhost/index.html#offline", what="the start page")
        wait_for(lambda: s.control.eval("document.getElementById('title').textContent") == "Tavrin est injoignable",
                 what="the start page's offline state")
        time.sleep(2)
        if s.web.paths().count("/dashboard?source=desktop") != dashboards:
            fail("the window went on reloading the web application")
        if s.control.eval("document.getElementById('retry').hidden") is not False:
            fail("the retry button is not offered")


if __name__ == "__main__":
    run_tests(main_comes_back_through_its_start_page_and_page_calls_work_again,
              a_web_process_that_keeps_dying_leaves_the_start_page_offline)
