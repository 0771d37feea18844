"""Start-up of the real program: what reaches it while the shell is still being built."""
import os
import time

from harness import Session, fail, run_tests, wait_for


def a_link_handed_over_during_start_up_reaches_the_setup_listener_once_on_the_main_thread():
    with Session(start_app=False) as s:
        hold = os.path.join(s.dir, "hold-build")
        s.launch(extra_env={"TAVRIN_TEST_HOLD_BUILD": hold}, control=False)
        wait_for(lambda: os.path.exists(hold), what="the shell's build to be held")
        second = s.run_second("tavrin://auth?code=during-start-up")
        if second.returncode != 0:
            fail("the second launch did not hand over: status %d, %s" % (second.returncode, second.stderr[-500:]))
        # Let the running instance take the hand-over in while its build is still held.
        time.sleep(0.5)
        os.remove(hold)
        s.control.connect()
        records = wait_for(lambda: s.control.call({"op": "deep_links"}).get("value"), what="the deep-link event")
        time.sleep(0.5)
        records = s.control.call({"op": "deep_links"})["value"]
        if len(records) != 1:
            fail("the link was delivered %d times: %s" % (len(records), records))
        record = records[0]
        if record["payload"] != '["tavrin://auth?code=during-start-up"]':
            fail("payload: " + record["payload"])
        if not record["main_thread"] or not record["after_setup"]:
            fail("the link was emitted off the main thread or before the setup step: " + str(record))


def a_second_launch_without_a_display_hands_over():
    with Session() as s:
        second = s.run_second("tavrin://auth?code=no-display", without=("DISPLAY",))
        if second.returncode != 0:
            fail("status %d: %s" % (second.returncode, second.stderr.decode(errors="replace")[-500:]))
        records = wait_for(lambda: s.control.call({"op": "deep_links"}).get("value"), what="the handed-over link")
        if [r["payload"] for r in records] != ['["tavrin://auth?code=no-display"]']:
            fail("the link did not arrive once: " + str(records))


def an_exception_in_a_main_thread_job_ends_the_process_with_101_and_a_report():
    with Session() as s:
        s.control.call({"op": "throw_on_main"})
        try:
            status = s.program.wait(20)
        except Exception:
            fail("the process did not end")
        if status != 101:
            fail("exit status %s" % status)
        if "fatal error in thread" not in s.stderr() or "a main-thread job failed on purpose" not in s.stderr():
            fail("no fatal report on standard error: " + s.stderr()[-500:])


def the_control_socket_is_not_inherited_by_other_programs():
    with Session() as s:
        s.control.eval("1")
        inodes = set()
        with open("/proc/net/unix") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if len(fields) >= 8 and fields[7] == s.control.path:
                    inodes.add(fields[6])
        checked = 0
        fd_dir = "/proc/%d/fd" % s.program.pid
        for fd in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if target.startswith("socket:[") and target[8:-1] in inodes:
                with open("/proc/%d/fdinfo/%s" % (s.program.pid, fd)) as f:
                    flags = int(next(l for l in f if l.startswith("flags:")).split()[1], 8)
                if not flags & 0o2000000:
                    fail("descriptor %s of the control socket is inherited by child processes" % fd)
                checked += 1
        if checked < 2:
            fail("the listening and the accepted control sockets were not found (%d)" % checked)


if __name__ == "__main__":
    run_tests(a_link_handed_over_during_start_up_reaches_the_setup_listener_once_on_the_main_thread,
              a_second_launch_without_a_display_hands_over,
              an_exception_in_a_main_thread_job_ends_the_process_with_101_and_a_report,
              the_control_socket_is_not_inherited_by_other_programs)
