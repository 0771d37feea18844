"""The start page in a real window: it probes the web application and opens it."""
import os
import subprocess

from harness import ORIGIN, Session, fail, run_tests, wait_for


def start_page_probes_health_and_opens_the_dashboard():
    with Session() as s:
        s.web.wait_path("/api/health")  # answered 503: still reachable
        s.web.wait_path("/dashboard?source=desktop")
        url = wait_for(lambda: (s.control.windows() or [{}])[0].get("url", "").startswith(ORIGIN) and
                       s.control.windows()[0]["url"], what="main window on the web application")
        if url != ORIGIN + "/dashboard?source=desktop":
            fail("main window shows " + url)


def start_page_is_served_with_its_policy_and_applies_its_style():
    with Session(web_app=False) as s:
        # The inline script ran (its digest is allowed) and the nonce-carrying style applied.
        wait_for(lambda: s.control.eval("document.getElementById('title').textContent") == "Tavrin est injoignable",
                 what="the unreachable state")
        colour = s.control.eval("getComputedStyle(document.body).backgroundColor")
        if colour not in ("rgb(247, 242, 234)", "rgb(20, 17, 15)"):
            fail("style did not apply: " + str(colour))
        header = s.control.eval(
            "fetch('pages://localhost/index.html').then(r => r.headers.get('Content-Security-Policy'))")
        if not header or "connect-src 'self' ipc: " + ORIGIN not in header:
            fail("policy header: " + str(header))


def unreachable_origin_shows_the_retry_button():
    with Session(web_app=False) as s:
        wait_for(lambda: s.control.eval("document.getElementById('title').textContent") == "Tavrin est injoignable",
                 what="the unreachable state")
        hint = s.control.eval("document.getElementById('hint').textContent")
        if hint != "Vérifiez la connexion à Internet, puis réessayez.":
            fail("hint: " + str(hint))
        if s.control.eval("document.getElementById('retry').hidden || document.getElementById('retry').disabled"):
            fail("retry button not shown and enabled")
        # Network back: a click retries and the web application opens.
        s.web.start()
        s.control.eval("document.getElementById('retry').click()")
        s.web.wait_path("/dashboard?source=desktop")


def closed_standard_streams_are_reopened_on_dev_null():
    with Session(start_app=False) as s:
        def close_output():
            os.close(1)
            os.close(2)
        env = s.env()
        env["TAVRIN_TEST_CONTROL"] = s.control.path
        env["TAVRIN_TEST_CERT"] = s.web.cert
        s.program = subprocess.Popen([s_binary()], env=env, stdin=subprocess.DEVNULL, preexec_fn=close_output,
                                     cwd=s.dir)
        s.control.connect()
        for fd in (1, 2):
            target = os.readlink("/proc/%d/fd/%d" % (s.program.pid, fd))
            if target != "/dev/null":
                fail("descriptor %d points at %s" % (fd, target))
        s.web.wait_path("/dashboard?source=desktop")


def s_binary():
    return os.environ["TAVRIN_BINARY"]


if __name__ == "__main__":
    run_tests(closed_standard_streams_are_reopened_on_dev_null,
              start_page_probes_health_and_opens_the_dashboard,
              start_page_is_served_with_its_policy_and_applies_its_style,
              unreachable_origin_shows_the_retry_button)
