"""End-to-end harness: a real tavrin-desktop under Xvfb, on a private D-Bus session bus,
talking to a loopback HTTPS web application that records what reaches it.

Each test builds a Session (context manager). Everything it starts is stopped on exit.
"""
import http.server
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

BINARY = os.environ.get("TAVRIN_BINARY", "")
ORIGIN = os.environ.get("TAVRIN_ORIGIN", "https://127.0.0.1:47443")
# Settings of a sanitized build (scripts/test.sh): passed on to the program, with its reports
# written to the session's folder, where the session's end looks for them.
SANITIZER_SETTINGS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def within(predicate, timeout, interval=0.05):
    """The predicate's first true value within the time, or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return None


def wait_for(predicate, timeout=20.0, what="condition", interval=0.05):
    value = within(predicate, timeout, interval)
    if not value:
        fail("timed out waiting for " + what)
    return value


class RecordingHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _record(self):
        # When the request line and headers had been read (time.monotonic(), for benchmarks).
        arrived = time.monotonic()
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.server.requests.append({"method": self.command, "path": self.path,
                                     "headers": dict(self.headers.items()), "body": body,
                                     "arrived": arrived})
        return body

    def _answer(self):
        self._record()
        route = self.server.routes.get(urllib.parse.urlsplit(self.path).path)
        status, content_type, body = route if route else (200, "text/html; charset=utf-8",
                                                            "<!doctype html><title>web app</title><p>ok</p>")
        if callable(body):
            body = body(self)
            if body is None:  # the route has written its answer itself
                return
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in self.server.extra_headers.get(urllib.parse.urlsplit(self.path).path, []):
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    do_GET = _answer
    do_POST = _answer


class WebApp:
    """The loopback web application on the built-in origin of test builds."""

    def __init__(self, workdir):
        url = urllib.parse.urlsplit(ORIGIN)
        self.host, self.port = url.hostname, url.port or 443
        self.cert = os.path.join(workdir, "cert.pem")
        self.key = os.path.join(workdir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", self.key, "-out", self.cert], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.server = None
        self.routes = {"/api/health": (503, "text/plain", "unavailable")}
        self.extra_headers = {}
        self.requests = []

    def start(self):
        server = http.server.ThreadingHTTPServer((self.host, self.port), RecordingHandler)
        server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, self.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        server.requests = self.requests
        server.routes = self.routes
        server.extra_headers = self.extra_headers
        self.server = server
        threading.Thread(target=server.serve_forever, daemon=True).start()

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    def paths(self):
        return [r["path"] for r in list(self.requests)]

    def wait_path(self, path, timeout=20.0):
        return wait_for(lambda: next((r for r in list(self.requests) if r["path"] == path), None),
                        timeout, "request " + path)


class Control:
    """The test-only control socket of the program."""

    def __init__(self, path):
        self.path = path
        self.sock = None

    def attempt(self):
        """Connects if the program's socket is there; true when connected."""
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(self.path)
            s.settimeout(15)
            self.sock = s
            self.file = s.makefile("rwb")
            return True
        except OSError:
            return False

    def connect(self, timeout=30.0):
        wait_for(self.attempt, timeout, "the program's control socket")

    def call(self, request, may_go_unanswered=False):
        self.file.write((json.dumps(request) + "\n").encode())
        self.file.flush()
        try:
            line = self.file.readline()
        except socket.timeout:
            if not may_go_unanswered:
                fail("the program did not answer " + json.dumps(request)[:200])
            # A document replaced while it evaluates may never answer; that connection is
            # left behind and a new one is made.
            self.sock.close()
            self.connect()
            return {"ok": False, "error": "no answer"}
        if not line:
            fail("control socket closed")
        return json.loads(line)

    def eval(self, js, label="main"):
        answer = self.call({"op": "eval", "label": label, "js": js}, may_go_unanswered=True)
        return answer.get("value") if answer.get("ok") else None

    def navigate(self, url, label="main"):
        return self.call({"op": "navigate", "label": label, "url": url}).get("ok")

    def close(self, label="main"):
        return self.call({"op": "close", "label": label}).get("ok")

    def windows(self):
        return self.call({"op": "windows"}).get("value", [])


class Session:
    def __init__(self, window_manager=False, start_app=True, web_app=True, fakes=False, recorder=False,
                 screen="1920x1080", wayland=False):
        if not BINARY:
            fail("TAVRIN_BINARY is not set")
        self.window_manager = window_manager
        self.start_app = start_app
        self.with_web_app = web_app
        self.with_fakes = fakes
        self.with_recorder = recorder
        self.screen = screen
        self.wayland = wayland  # weston's headless compositor instead of Xvfb
        self.processes = []
        self.program = None

    # -- lifecycle --------------------------------------------------------------------------
    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="tavrin-e2e-")
        self.home = os.path.join(self.dir, "home")
        for sub in ("config", "data", "cache", "runtime", "Downloads"):
            os.makedirs(os.path.join(self.home, sub), exist_ok=True)
        os.chmod(os.path.join(self.home, "runtime"), 0o700)
        with open(os.path.join(self.home, "config", "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        self._start_display()
        self._start_bus()
        if self.window_manager:
            self._spawn(["openbox", "--sm-disable"], env=self.env())
            time.sleep(0.5)
        self.web = WebApp(self.dir)
        if self.with_web_app:
            self.web.start()
        self.control = Control(os.path.join(self.dir, "control.sock"))
        if self.with_fakes:
            self.start_fakes()
        if self.with_recorder:
            self.install_recorder()
        if self.start_app:
            self.launch()
        return self

    def __exit__(self, *exc):
        if self.program and self.program.poll() is None:
            self.program.send_signal(signal.SIGTERM)
            try:
                self.program.wait(5)
            except subprocess.TimeoutExpired:
                self.program.kill()
        for p in reversed(self.processes):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        self.web.stop()
        reports = self.sanitizer_reports()
        shutil.rmtree(self.dir, ignore_errors=True)
        if reports:
            fail("sanitizer reports:\n" + reports)
        return False

    def sanitizer_reports(self):
        text = ""
        for name in sorted(os.listdir(self.dir)):
            if name.startswith("sanitizer."):
                with open(os.path.join(self.dir, name), errors="replace") as f:
                    text += "--- %s\n%s" % (name, f.read())
        return text

    def _spawn(self, argv, **kw):
        p = subprocess.Popen(argv, stdout=kw.pop("stdout", subprocess.DEVNULL),
                             stderr=kw.pop("stderr", subprocess.DEVNULL), **kw)
        self.processes.append(p)
        return p

    def _start_display(self):
        if self.wayland:  # weston 10 wants XDG_RUNTIME_DIR private (0700), as made above
            self.display = None
            width, height = self.screen.split("x")
            self._spawn(["weston", "--backend=headless-backend.so", "--socket=wayland-tavrin", "--width=" + width,
                         "--height=" + height, "--idle-time=0"], env=self.env(bus=False))
            wait_for(lambda: os.path.exists(os.path.join(self.home, "runtime", "wayland-tavrin")), 30, "weston")
            return
        read_fd, write_fd = os.pipe()
        self._spawn(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", self.screen + "x24", "-nolisten", "tcp"],
                    pass_fds=(write_fd,))
        os.close(write_fd)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_fd, 16)
            if not chunk:
                fail("Xvfb did not start")
            number += chunk
        os.close(read_fd)
        self.display = ":" + number.decode().strip()

    def _start_bus(self):
        p = self._spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1", "--nopidfile"],
                        stdout=subprocess.PIPE, env=self.env(bus=False))
        self.bus_address = p.stdout.readline().decode().strip()
        if not self.bus_address:
            fail("dbus-daemon did not start")

    def env(self, bus=True):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "runtime"),
            "DISPLAY": self.display,
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "LANG": "C.UTF-8",
        }
        if self.wayland:
            del env["DISPLAY"]
            env.update(GDK_BACKEND="wayland", WAYLAND_DISPLAY="wayland-tavrin")
        if bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        for name in SANITIZER_SETTINGS:
            if os.environ.get(name):
                env[name] = os.environ[name] + ":log_path=" + os.path.join(self.dir, "sanitizer")
        return env

    # -- desktop stand-ins ------------------------------------------------------------------
    def start_fakes(self, extra_env=None):
        """The notification daemon, file manager and launcher-badge listener stand-ins
        (see fakes.py for the settings that `extra_env` may give)."""
        env = self.env()
        env.update(extra_env or {})
        p = self._spawn(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "fakes.py"), self.dir],
                        env=env, stdout=subprocess.PIPE)
        if p.stdout.readline().strip() != b"ready":
            fail("desktop stand-ins did not start")

    def events(self, kind=None):
        path = os.path.join(self.dir, "events.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            events = [json.loads(line) for line in f if line.strip()]
        return [e for e in events if kind is None or e["kind"] == kind]

    def install_recorder(self):
        """Makes a recorder the desktop's default handler for http, https, mailto and tel."""
        apps = os.path.join(self.home, "data", "applications")
        os.makedirs(apps, exist_ok=True)
        self.opened_log = os.path.join(self.dir, "opened.txt")
        script = os.path.join(self.dir, "recorder.sh")
        with open(script, "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$1" >> "' + self.opened_log + '"\n')
        os.chmod(script, 0o755)
        schemes = ["http", "https", "mailto", "tel"]
        with open(os.path.join(apps, "recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script + " %u\n"
                    "MimeType=" + ";".join("x-scheme-handler/" + s for s in schemes) + ";\n")
        with open(os.path.join(self.home, "config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" +
                    "".join("x-scheme-handler/%s=recorder.desktop\n" % s for s in schemes))

    def opened(self):
        if not os.path.exists(getattr(self, "opened_log", "")):
            return []
        with open(self.opened_log) as f:
            return [line.rstrip("\n") for line in f if line.strip()]

    def launch(self, *args, extra_env=None, control=True, without=(), binary=None):
        """Starts the program (this build's, or `binary`), without the environment variables
        named in `without`."""
        env = self.env()
        env["TAVRIN_TEST_CONTROL"] = self.control.path
        env["TAVRIN_TEST_CERT"] = self.web.cert
        if extra_env:
            env.update(extra_env)
        for name in without:
            env.pop(name, None)
        self.stderr_path = os.path.join(self.dir, "stderr.txt")
        if os.path.exists(self.control.path):  # left by an earlier run of the program in this session
            os.unlink(self.control.path)
        self.program = subprocess.Popen([binary or BINARY, *args], env=env, stdout=subprocess.DEVNULL,
                                        stderr=open(self.stderr_path, "wb"), cwd=self.dir)
        # A loaded machine has been seen to take more than 30 s to start the program once.
        if control:
            outcome = within(lambda: self.control.attempt() or (self.program.poll() is not None and "ended"), 60)
            if outcome is not True:
                fail("the program %s before it opened its control socket; stderr: %s"
                     % ("ended with %r" % self.program.poll() if outcome else "ran for 60 s", self.stderr()[-2000:]))
        return self.program

    def run_second(self, *args, timeout=30, without=()):
        """Runs another process of the program to its end (without the environment variables
        named in `without`); returns its exit status."""
        env = self.env()
        env["TAVRIN_TEST_CERT"] = self.web.cert
        for name in without:
            env.pop(name, None)
        return subprocess.run([BINARY, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              timeout=timeout, cwd=self.dir)

    def web_processes(self):
        """The pids of the program's web processes (WebKit's helpers that run the pages)."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            parent = int(stat[stat.rindex(")") + 2:].split()[1])
            if parent == self.program.pid and name.startswith("WebKitWebProces"):
                found.append(int(entry))
        return found

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")


def run_tests(*tests):
    """Runs each test function in order; prints the closing line that CI reads."""
    passed = failed = 0
    for test in tests:
        name = test.__name__
        started = time.monotonic()
        try:
            test()
            passed += 1
            print(f"ok {name} ({time.monotonic() - started:.1f}s)", flush=True)
        except SystemExit:
            failed += 1
            print(f"FAILED {name}", flush=True)
        except Exception as error:  # a crash of the test itself is a failure too
            failed += 1
            print(f"FAILED {name}: {error!r}", flush=True)
    print(f"{passed} passed, {failed} failed", flush=True)
    sys.exit(1 if failed else 0)
