"""Installing an update end to end: a bundle of this build installed in a temporary folder, the
loopback update host offering the same program built as the next release (tavrin-desktop-next,
see CMakeLists.txt) as a real bundle archive signed here with the test-only key, the pill's
"Mettre à jour" clicked, the old process ending with 0 after its exit work, and the new version
started from the same place with the same arguments.
"""
import hashlib
import json
import os
import signal
import subprocess
import time

from harness import BINARY, ORIGIN, Session, fail, run_tests, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGING = os.path.join(HERE, "..", "..", "packaging")
SECRET_KEY = os.path.join(HERE, "..", "fixtures", "update-key", "test.key")
NEXT_BINARY = os.environ.get("TAVRIN_NEXT_BINARY", "")
VERSION = os.environ.get("TAVRIN_VERSION", "")
NEXT_VERSION = os.environ.get("TAVRIN_NEXT_VERSION", "")
EXTRA_ARGS = ["--after-update-mark", "deux mots"]


def make_bundle(build_dir, out, version):
    made = subprocess.run(["bash", os.path.join(PACKAGING, "make-bundle.sh"), build_dir, out, version],
                          capture_output=True, text=True)
    if made.returncode != 0:
        fail("make-bundle.sh: " + made.stderr)
    return made.stdout.strip().splitlines()[-1]


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def running(executable):
    """Pids of the processes started from `executable`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % entry) == executable:
                    found.append(int(entry))
            except OSError:
                continue
    return found


def arguments(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return [a.decode() for a in f.read().split(b"\0")[:-1]]


def stop(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and os.path.exists("/proc/%d" % pid):
        time.sleep(0.1)
    if os.path.exists("/proc/%d" % pid):
        os.kill(pid, signal.SIGKILL)


def checks(s):
    return [r for r in list(s.web.requests) if r["path"] == "/updater.json"]


def the_accepted_update_replaces_the_bundle_and_the_new_version_starts_with_the_same_arguments():
    if not (NEXT_BINARY and VERSION and NEXT_VERSION):
        fail("TAVRIN_NEXT_BINARY, TAVRIN_VERSION and TAVRIN_NEXT_VERSION must be set (an end-to-end build)")
    with Session(start_app=False, window_manager=True) as s:
        # The installed release: this build, unpacked from its bundle archive as the README says.
        opt = os.path.join(s.dir, "opt")
        os.makedirs(opt)
        archive = make_bundle(os.path.dirname(BINARY), os.path.join(s.dir, "current"), VERSION)
        subprocess.run(["tar", "-xzf", archive, "-C", opt], check=True)
        bundle = os.path.join(opt, "tavrin")
        installed = os.path.join(bundle, "bin", "tavrin-desktop")

        # The next release: the same programs, the main one linked with the next version.
        staged = os.path.join(s.dir, "next-build")
        os.makedirs(staged)
        os.symlink(NEXT_BINARY, os.path.join(staged, "tavrin-desktop"))
        os.symlink(os.path.join(os.path.dirname(BINARY), "tavrin-bundle-swap"), os.path.join(staged, "tavrin-bundle-swap"))
        package = make_bundle(staged, os.path.join(s.dir, "next"), NEXT_VERSION)
        url = ORIGIN + "/releases/" + os.path.basename(package)
        signed = subprocess.run(["bash", os.path.join(PACKAGING, "sign-bundle.sh"), package, NEXT_VERSION, url,
                                 SECRET_KEY, "Corrections"], capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if signed.returncode != 0:
            fail("sign-bundle.sh: " + signed.stderr)
        with open(package, "rb") as f:
            s.web.routes["/releases/" + os.path.basename(package)] = (200, "application/gzip", f.read())
        s.web.routes["/updater.json"] = (200, "application/json", signed.stdout)

        work = os.path.join(s.dir, "tmp")  # the program's temporary folder, on the bundle's device
        os.makedirs(work)
        state_file = os.path.join(s.home, "data", "com.dulvix.tavrin", ".window-state.json")
        relaunched = []
        try:
            s.launch(*EXTRA_ARGS, binary=installed, extra_env={"TMPDIR": work})
            first = s.web.wait_path("/updater.json", timeout=40)
            if first["headers"].get("User-Agent") != "tavrin-updater/" + VERSION:
                fail("user agent of the first check: %r" % first["headers"].get("User-Agent"))
            s.web.wait_path("/releases/" + os.path.basename(package), timeout=30)

            # The verified update is offered by the pill.
            wait_for(lambda: any(w["label"] == "update-pill" and w["visible"] for w in s.control.windows()), 40,
                     "the update pill")
            wait_for(lambda: s.control.eval("document.readyState === 'complete' && "
                                            "document.getElementById('restart') !== null", label="update-pill"),
                     20, "the pill's page")
            if os.path.exists(state_file):
                fail("the window-state file was written before the program ended")
            s.control.eval("(document.getElementById('restart').click(), true)", label="update-pill")

            try:
                status = s.program.wait(60)
            except subprocess.TimeoutExpired:
                fail("the program did not end after the install; stderr: " + s.stderr())
            if status != 0:
                fail("the old process ended with %r; stderr: %s" % (status, s.stderr()))
            if not os.path.exists(state_file):
                fail("the window-state file was not written by the exit work")
            with open(state_file) as f:
                if "main" not in json.load(f):
                    fail("the window-state file lacks the main window")

            # The new release lies where the old one was, and nothing of the install is left.
            if digest(installed) != digest(NEXT_BINARY):
                fail("the bundle's program is not the next release")
            with open(os.path.join(bundle, ".tavrin-bundle")) as f:
                if f.read() != "Tavrin desktop %s\n" % NEXT_VERSION:
                    fail("the bundle's marker is not the next release's")
            if os.listdir(opt) != ["tavrin"] or os.listdir(work):
                fail("left behind: %r %r" % (os.listdir(opt), os.listdir(work)))

            # The relaunched process is the next version, seen from outside: its own update check.
            wait_for(lambda: len(checks(s)) >= 2, 40, "the relaunched program's update check")
            again = checks(s)[1]["headers"].get("User-Agent")
            if again != "tavrin-updater/" + NEXT_VERSION:
                fail("user agent after the relaunch: %r" % again)
            relaunched = running(installed)
            if len(relaunched) != 1:
                fail("processes started from the bundle: %r" % relaunched)
            if arguments(relaunched[0])[1:] != EXTRA_ARGS:
                fail("arguments of the relaunched program: %r" % arguments(relaunched[0]))
        finally:
            for pid in relaunched or running(installed):
                stop(pid)


if __name__ == "__main__":
    run_tests(the_accepted_update_replaces_the_bundle_and_the_new_version_starts_with_the_same_arguments)
