"""Installing an update end to end: a bundle of this build installed in a temporary folder, the
loopback update host offering the same program built as the next release (tavrin-desktop-next,
see CMakeLists.txt) as a real bundle archive signed here with the test-only key, the pill's
"Mettre à jour" clicked, the old process ending with 0 after its exit work, and the new version
started from the same place with the same arguments.

The administrator route runs the program as `nobody` with its bundle in a root-owned folder on a
small file system of its own (a tmpfs in a private mount namespace) and its temporary folder on
another, first too small for the update, and a stand-in for pkexec that has the test run the
swap step as root.
"""
import ctypes
import shutil
import socket
import stat
import tempfile
import threading
import hashlib
import json
import os
import signal
import subprocess
import time

from harness import BINARY, ORIGIN, Control, Session, fail, run_tests, wait_for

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


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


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


def offer_next_release(s):
    """Makes the next release and has the loopback update host offer it; its archive's path."""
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
    return package


def check_needs():
    if not (NEXT_BINARY and VERSION and NEXT_VERSION):
        fail("TAVRIN_NEXT_BINARY, TAVRIN_VERSION and TAVRIN_NEXT_VERSION must be set (an end-to-end build)")


def the_accepted_update_replaces_the_bundle_and_the_new_version_starts_with_the_same_arguments():
    check_needs()
    with Session(start_app=False, window_manager=True) as s:
        # The installed release: this build, unpacked from its bundle archive as the README says.
        opt = os.path.join(s.dir, "opt")
        os.makedirs(opt)
        archive = make_bundle(os.path.dirname(BINARY), os.path.join(s.dir, "current"), VERSION)
        subprocess.run(["tar", "-xzf", archive, "-C", opt], check=True)
        bundle = os.path.join(opt, "tavrin")
        installed = os.path.join(bundle, "bin", "tavrin-desktop")

        # The next release: the same programs, the main one linked with the next version.
        package = offer_next_release(s)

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


NOBODY = 65534
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"]


def private_mounts():
    """Puts this test in a mount namespace of its own, so its file systems vanish with it."""
    if os.geteuid() != 0:
        fail("the administrator route needs root (to mount small file systems and to run as nobody)")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
        fail("unshare: " + os.strerror(ctypes.get_errno()))
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)


def mount_tmpfs(path, size):
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % size, "tmpfs", path], check=True)


def tree_size(path):
    return sum(os.lstat(os.path.join(d, f)).st_size for d, _, files in os.walk(path) for f in files)


class PkexecStandIn:
    """A stand-in for pkexec: the program runs it as nobody, and it has the test run the command
    it names as root, as an administrator's approval would. Every command is recorded."""

    def __init__(self, folder):
        self.socket_path = os.path.join(folder, "pkexec.sock")
        self.script = os.path.join(folder, "pkexec")
        self.commands = []
        with open(self.script, "w") as f:
            f.write("#!/usr/bin/python3\nimport json, socket, sys\n"
                    "s = socket.socket(socket.AF_UNIX)\ns.connect(%r)\n"
                    "s.sendall(json.dumps(sys.argv[1:]).encode() + b'\\n')\n"
                    "sys.exit(int(s.makefile().readline() or 127))\n" % self.socket_path)
        os.chmod(self.script, 0o755)
        self.server = socket.socket(socket.AF_UNIX)
        self.server.bind(self.socket_path)
        os.chmod(self.socket_path, 0o666)
        self.server.listen()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with conn:
                argv = json.loads(conn.makefile().readline())
                done = subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL)
                self.commands.append((argv, done.returncode, done.stderr))
                conn.sendall(b"%d\n" % done.returncode)

    def close(self):
        self.server.close()


def nobodys_folders_and_bus(s):
    """Gives nobody the session's home, a folder for the control socket and a D-Bus session
    bus of its own; the bus's address."""
    for path in (s.home, os.path.join(s.dir, "nobody")):
        os.makedirs(path, exist_ok=True)
        subprocess.run(["chown", "-R", "%d:%d" % (NOBODY, NOBODY), path], check=True)
    s.control = Control(os.path.join(s.dir, "nobody", "control.sock"))
    bus = s._spawn(AS_NOBODY + ["dbus-daemon", "--session", "--nofork", "--print-address=1", "--nopidfile"],
                   stdout=subprocess.PIPE, env=s.env(bus=False))
    bus_address = bus.stdout.readline().decode().strip()
    if not bus_address:
        fail("nobody's dbus-daemon did not start")
    return bus_address


def pill_label(s):
    return s.control.eval("document.getElementById('label').textContent", label="update-pill")


def click_update(s):
    wait_for(lambda: any(w["label"] == "update-pill" and w["visible"] for w in s.control.windows()), 60,
             "the update pill")
    wait_for(lambda: s.control.eval("document.readyState === 'complete' && "
                                    "document.getElementById('restart') !== null", label="update-pill"),
             20, "the pill's page")
    s.control.eval("(document.getElementById('restart').click(), true)", label="update-pill")


def a_bundle_users_may_not_write_is_updated_by_the_administrator_step_and_stays_roots():
    check_needs()
    private_mounts()
    with Session(start_app=False, window_manager=True) as s:
        os.chmod(s.dir, 0o711)
        # The installed release, root's, in a root-owned folder on a file system of its own
        # that holds it and one copy of the next.
        opt = os.path.join(s.dir, "opt")
        archive = make_bundle(os.path.dirname(BINARY), os.path.join(s.dir, "current"), VERSION)
        bundle_size = tree_size(os.path.join(s.dir, "current", "tavrin"))
        package = offer_next_release(s)
        next_size = tree_size(os.path.join(s.dir, "next", "tavrin"))
        mount_tmpfs(opt, bundle_size + next_size + (4 << 20))
        subprocess.run(["tar", "-xzf", archive, "-C", opt], check=True)
        bundle = os.path.join(opt, "tavrin")
        installed = os.path.join(bundle, "bin", "tavrin-desktop")
        old_digest = digest(installed)

        # Nobody's own folders, and a temporary folder on another small file system, first
        # too small for the update.
        bus_address = nobodys_folders_and_bus(s)
        work = os.path.join(s.dir, "work")
        mount_tmpfs(work, 1 << 20)
        os.chmod(work, 0o1777)
        pkexec = PkexecStandIn(os.path.join(s.dir, "nobody"))
        relaunched = []
        try:
            s.launch(*AS_NOBODY[1:], installed, *EXTRA_ARGS, binary="setpriv",
                     extra_env={"TMPDIR": work, "DBUS_SESSION_BUS_ADDRESS": bus_address,
                                "TAVRIN_TEST_PKEXEC": pkexec.script})
            if os.stat("/proc/%d" % s.program.pid).st_uid != NOBODY:
                fail("the program does not run as nobody")

            # A full disk while unpacking: refused, said on standard error, nothing asked of
            # an administrator, the installed bundle untouched.
            click_update(s)
            wait_for(lambda: "the update could not be installed" in s.stderr(), 60, "the reason on stderr")
            if "No space left on device" not in s.stderr() and "Write failed" not in s.stderr():
                fail("the reason is not the full disk: " + s.stderr()[-2000:])
            wait_for(lambda: pill_label(s).startswith("Échec"), 20, "the pill's failure label")
            if pkexec.commands:
                fail("the administrator step ran for an update that could not be unpacked: %r" % pkexec.commands)
            if digest(installed) != old_digest or os.listdir(opt) != ["tavrin"] or os.listdir(work):
                fail("the failed install changed something: %r %r" % (os.listdir(opt), os.listdir(work)))

            # Room enough: "Réessayer" unpacks in the temporary folder, the step copies the
            # update onto the bundle's file system as root and swaps it in.
            subprocess.run(["mount", "-o", "remount,size=%d" % (next_size + (4 << 20)), work], check=True)
            s.control.eval("(document.getElementById('restart').click(), true)", label="update-pill")
            try:
                status = s.program.wait(90)
            except subprocess.TimeoutExpired:
                fail("the program did not end after the install; stderr: " + s.stderr()[-2000:])
            if status != 0:
                fail("the old process ended with %r; stderr: %s" % (status, s.stderr()[-2000:]))
            if len(pkexec.commands) != 1:
                fail("administrator steps: %r" % pkexec.commands)
            argv, code, err = pkexec.commands[0]
            if argv[0] != os.path.join(bundle, "bin", "tavrin-bundle-swap") or argv[1] != "--from-elsewhere" \
                    or os.path.dirname(argv[2]) != work or argv[3] != bundle or code != 0:
                fail("the administrator step: %r exited %r: %s" % (argv, code, err))
            if digest(installed) != digest(NEXT_BINARY):
                fail("the bundle's program is not the next release")
            for folder, dirs, files in os.walk(bundle):
                for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                    st = os.lstat(name)
                    if st.st_uid != 0 or st.st_gid != 0:
                        fail("not root's after the update: %s (%d:%d)" % (name, st.st_uid, st.st_gid))
                    if not stat.S_ISLNK(st.st_mode) and st.st_mode & 0o022:
                        fail("others may write %s (%o)" % (name, st.st_mode))
            if os.listdir(opt) != ["tavrin"] or os.listdir(work):
                fail("left behind: %r %r" % (os.listdir(opt), os.listdir(work)))

            # The next version runs from the bundle, still as nobody.
            wait_for(lambda: running(installed), 60, "the relaunched program")
            relaunched = running(installed)
            if os.stat("/proc/%d" % relaunched[0]).st_uid != NOBODY:
                fail("the relaunched program does not run as nobody")
            wait_for(lambda: any(r["headers"].get("User-Agent") == "tavrin-updater/" + NEXT_VERSION
                                 for r in checks(s)), 60, "the relaunched program's update check")
        finally:
            for pid in relaunched or running(installed):
                stop(pid)
            pkexec.close()
            for mounted in (work, opt):
                subprocess.run(["umount", "-l", mounted])
            shutil.rmtree(os.path.join(s.dir, "nobody"), ignore_errors=True)


def quitting_with_the_administrator_prompt_open_ends_the_prompt_and_the_program():
    """An administrator who never answers: the prompt (a stand-in that records its pid and
    waits) must not keep the program, nor outlive it, when the user quits."""
    check_needs()
    with Session(start_app=False, window_manager=True) as s:
        os.chmod(s.dir, 0o711)
        opt = os.path.join(s.dir, "opt")  # root's: only the administrator step may swap the bundle
        os.makedirs(opt)
        archive = make_bundle(os.path.dirname(BINARY), os.path.join(s.dir, "current"), VERSION)
        offer_next_release(s)
        subprocess.run(["tar", "-xzf", archive, "-C", opt], check=True)
        installed = os.path.join(opt, "tavrin", "bin", "tavrin-desktop")
        old_digest = digest(installed)
        bus_address = nobodys_folders_and_bus(s)
        work = os.path.join(s.dir, "work")
        os.makedirs(work)
        os.chmod(work, 0o1777)
        pid_file = os.path.join(s.dir, "nobody", "prompt.pid")
        stand_in = os.path.join(s.dir, "nobody", "pkexec")
        with open(stand_in, "w") as f:
            f.write("#!/bin/sh\necho $$ > %s.part && mv %s.part %s\nexec sleep 600\n" % (pid_file, pid_file, pid_file))
        os.chmod(stand_in, 0o755)
        prompt = None
        try:
            s.launch(*AS_NOBODY[1:], installed, binary="setpriv",
                     extra_env={"TMPDIR": work, "DBUS_SESSION_BUS_ADDRESS": bus_address,
                                "TAVRIN_TEST_PKEXEC": stand_in})
            click_update(s)
            wait_for(lambda: os.path.exists(pid_file), 90, "the administrator prompt")
            with open(pid_file) as f:
                prompt = int(f.read())

            s.program.send_signal(signal.SIGTERM)
            try:
                status = s.program.wait(30)  # a hang guard: the quit is expected at once
            except subprocess.TimeoutExpired:
                fail("the program did not end with the prompt open; stderr: " + s.stderr()[-2000:])
            if status != 0:
                fail("the program ended with %r; stderr: %s" % (status, s.stderr()[-2000:]))
            # Once ended, the prompt is reaped by init; a zombie is not running.
            wait_for(lambda: not alive(prompt), 20, "the end of the prompt's process")
            if digest(installed) != old_digest or os.listdir(opt) != ["tavrin"]:
                fail("the quit changed the bundle: %r" % os.listdir(opt))
        finally:
            if prompt and alive(prompt):
                os.kill(prompt, signal.SIGKILL)


def the_swap_step_refuses_bad_arguments_and_changes_nothing():
    """The real helper, as root, against the table of arguments an attacker could pass."""
    check_needs()
    helper = os.path.join(os.path.dirname(BINARY), "tavrin-bundle-swap")
    top = tempfile.mkdtemp(prefix="tavrin-swap-")
    try:
        apps = os.path.join(top, "apps")
        archive = make_bundle(os.path.dirname(BINARY), os.path.join(top, "current"), VERSION)
        os.makedirs(apps)
        subprocess.run(["tar", "-xzf", archive, "-C", apps], check=True)
        bundle = os.path.join(apps, "tavrin")
        shutil.copytree(bundle, os.path.join(apps, "update"), symlinks=True)
        os.makedirs(os.path.join(apps, "plain", "bin"))
        os.symlink(apps, os.path.join(top, "apps-link"))
        update = os.path.join(apps, "update")
        cases = {
            "no argument": [],
            "the same path twice": [bundle, bundle],
            "relative": ["apps/update", bundle],
            "climbing": [os.path.join(apps, "plain", "..", "update"), bundle],
            "update in another folder": [os.path.join(top, "current", "tavrin"), bundle],
            "target not marked": [update, os.path.join(apps, "plain")],
            "update not a bundle": [os.path.join(apps, "plain"), bundle],
            "a link on the way": [os.path.join(top, "apps-link", "update"), os.path.join(top, "apps-link", "tavrin")],
            "three paths": [update, bundle, os.path.join(apps, "plain")],
        }

        def listing():
            return sorted((os.path.relpath(os.path.join(d, n), top), os.lstat(os.path.join(d, n)).st_mtime_ns)
                          for d, dirs, files in os.walk(top) for n in dirs + files)
        before = listing()
        for name, args in cases.items():
            done = subprocess.run([helper] + args, capture_output=True, text=True)
            if done.returncode == 0 or not done.stderr:
                fail("%s: accepted (%r)" % (name, done))
            if listing() != before:
                fail("%s: something changed" % name)
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    run_tests(the_accepted_update_replaces_the_bundle_and_the_new_version_starts_with_the_same_arguments,
              the_swap_step_refuses_bad_arguments_and_changes_nothing,
              quitting_with_the_administrator_prompt_open_ends_the_prompt_and_the_program,
              a_bundle_users_may_not_write_is_updated_by_the_administrator_step_and_stays_roots)
