"""The instance socket in a real session: where it lives, a launch after a killed instance, and
hand-overs while other clients hold connections open."""
import os
import signal
import socket
import stat
import time

from harness import ORIGIN, Session, fail, run_tests, wait_for

TMP_SOCKET = "/tmp/com_dulvix_tavrin_si.sock"


def on_web_app(s):
    wait_for(lambda: s.control.eval("location.href") == ORIGIN + "/dashboard?source=desktop",
             what="the web application in window main")


def socket_path(s):
    return os.path.join(s.home, "runtime", "com_dulvix_tavrin_si.sock")


def descendants(pid):
    """Every process started by `pid`, directly or not (WebKit's web and network processes)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def socket_lives_in_the_private_runtime_folder():
    with Session() as s:
        on_web_app(s)
        info = os.lstat(socket_path(s))
        if not stat.S_ISSOCK(info.st_mode) or stat.S_IMODE(info.st_mode) != 0o600:
            fail("socket file: mode %o" % info.st_mode)
        if os.path.exists(TMP_SOCKET) and os.lstat(TMP_SOCKET).st_ctime >= info.st_ctime:
            fail("a socket was made in /tmp as well")


def launch_after_a_killed_instance_whose_web_process_lives_on_takes_over():
    with Session() as s:
        on_web_app(s)
        helpers = descendants(s.program.pid)
        if not helpers:
            fail("no web process found")
        try:
            for pid in helpers:
                os.kill(pid, signal.SIGSTOP)
            s.program.kill()
            s.program.wait(10)
            # The killed instance leaves its files behind, the control socket among them.
            os.unlink(s.control.path)
            s.launch()
            on_web_app(s)
            second = s.run_second()
            if second.returncode != 0:
                fail("a launch after the take-over ended with %d" % second.returncode)
        finally:
            for pid in helpers:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


def hand_over_gets_through_while_many_clients_hold_connections():
    with Session(window_manager=True) as s:
        on_web_app(s)
        idle = []
        for _ in range(200):
            client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            client.connect(socket_path(s))
            idle.append(client)
        s.control.close("main")
        wait_for(lambda: [w for w in s.control.windows() if w["label"] == "main" and not w["visible"]],
                 what="window main hidden")
        started = time.monotonic()
        second = s.run_second()
        if second.returncode != 0:
            fail("second launch ended with %d" % second.returncode)
        # Each idle connection used to hold the listener for its whole read limit (10 s).
        wait_for(lambda: [w for w in s.control.windows() if w["label"] == "main" and w["visible"]],
                 timeout=8, what="window main visible")
        print("window back after %.2f s with %d idle clients" % (time.monotonic() - started, len(idle)))
        for client in idle:
            client.close()


if __name__ == "__main__":
    run_tests(socket_lives_in_the_private_runtime_folder,
              launch_after_a_killed_instance_whose_web_process_lives_on_takes_over,
              hand_over_gets_through_while_many_clients_hold_connections)
