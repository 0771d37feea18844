"""Page calls through the message transport under hostile input: a flood of error answers, and
arguments over the limit."""
from harness import Session, fail, run_tests, wait_for
from test_page_bridge import BLOCK_REQUESTS, INVOKE, invoke, on_web_app


def reset_peak_rss_mb(s):
    """Sets the program's peak resident memory back to its current size, and returns it."""
    with open("/proc/%d/clear_refs" % s.program.pid, "w") as f:
        f.write("5")
    return peak_rss_mb(s)


def peak_rss_mb(s):
    with open("/proc/%d/status" % s.program.pid) as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:")) / 1024


# Calls of three kinds that are all answered with an error: refused, bad arguments, unknown.
FLOOD = """(() => {
  const invoke = window.__TAVRIN_BRIDGE__.invoke;
  window.flood = {done: 0, answers: {}};
  const kinds = [['open_app', {}], ['set_dock_badge', {count: -1}], ['plugin:nobody|nothing', {}]];
  (async () => {
    for (let round = 0; round < 30; round++) {
      const calls = [];
      for (let i = 0; i < 100; i++) {
        const [name, args] = kinds[i % 3];
        calls.push(invoke(name, args).then(v => 'ok', e => String(e)));
      }
      for (const answer of await Promise.all(calls)) {
        window.flood.answers[answer] = (window.flood.answers[answer] || 0) + 1;
        window.flood.done++;
      }
    }
  })();
  return true;
})()"""


def error_answers_and_big_calls_through_the_message_path():
    with Session(fakes=True) as s:
        on_web_app(s)
        if s.control.eval(BLOCK_REQUESTS) is not True:
            fail("the request transport could not be blocked")
        # Error answers ended the program after a few to some 1,800 of them.
        s.control.eval(FLOOD)
        wait_for(lambda: s.program.poll() is not None or s.control.eval("window.flood.done") == 3000,
                 timeout=240, what="3,000 refused calls to be answered")
        if s.program.poll() is not None:
            fail("the program ended under error answers: %s\n%s" % (s.program.returncode, s.stderr()[-2000:]))
        answers = s.control.eval("window.flood.answers")
        # 34, 33 and 33 of each hundred.
        expected = {"Command open_app not allowed by ACL": 1020,
                    "invalid args `count` for command `set_dock_badge`: invalid value: integer `-1`, expected u32": 990,
                    "Command plugin:nobody|nothing not allowed by ACL": 990}
        if answers != expected:
            fail("error answers through the message path: " + str(answers)[:600])

        # A call over the limit is judged by its length before it is converted: the program's
        # peak memory grew by more than 1 GB for a 17 MiB byte array.
        before = reset_peak_rss_mb(s)
        for args in ("new Uint8Array(17 * 1024 * 1024)", "{payload: 'x'.repeat(17 * 1024 * 1024)}"):
            # Started and read back in steps: one evaluation is given up after 12 s.
            s.control.eval("(window.big = undefined, %s.then(v => { window.big = v; }), true)"
                           % INVOKE.format(name=repr("notify_desktop"), args=args))
            answer = wait_for(lambda: s.control.eval("window.big"), timeout=120, what="the answer to a 17 MiB call")
            if answer != {"err": "the arguments of a page call are limited to 16 MiB (16777216 bytes)"}:
                fail("a 17 MiB call through the message path: " + str(answer)[:300])
        grown = peak_rss_mb(s) - before
        if grown > 300:
            fail("two refused 17 MiB calls raised the program's peak memory by %d MB" % grown)
        if invoke(s, "set_dock_badge", "{count: 1}") != {"ok": None}:
            fail("the message path did not go on after the refused calls")
        if s.events("notify"):
            fail("a refused call reached the notification daemon")


if __name__ == "__main__":
    run_tests(error_answers_and_big_calls_through_the_message_path)
