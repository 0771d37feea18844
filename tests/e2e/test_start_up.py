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


if __name__ == "__main__":
    run_tests(a_link_handed_over_during_start_up_reaches_the_setup_listener_once_on_the_main_thread,
              a_second_launch_without_a_display_hands_over,
              an_exception_in_a_main_thread_job_ends_the_process_with_101_and_a_report)
