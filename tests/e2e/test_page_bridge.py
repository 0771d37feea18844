"""Page calls through the bridge in a real window: the capability check, the commands, and the
desktop services they reach (stand-ins for the notification daemon and the launcher)."""
import time

from harness import ORIGIN, Session, fail, run_tests, wait_for

INVOKE = "window.__TAVRIN_BRIDGE__.invoke({name}, {args}).then(v => ({{ok: v}}), e => ({{err: e}}))"


def invoke(s, name, args="{}", label="main"):
    return s.control.eval(INVOKE.format(name=repr(name), args=args), label)


def address(s):
    return next((w["url"] for w in s.control.windows() if w["label"] == "main"), None)


def on_web_app(s):
    wait_for(lambda: s.control.eval("location.href") == ORIGIN + "/dashboard?source=desktop",
             what="the web application in window main")


def start_page_opens_the_web_application_through_open_app():
    with Session(web_app=False) as s:
        wait_for(lambda: s.control.eval("document.getElementById('title').textContent") == "Tavrin est injoignable",
                 what="the start page to give up")
        # The start page may not call the web application's commands.
        refused = invoke(s, "notify_desktop", "{payload: {title: 't', body: 'b'}}")
        if refused != {"err": "Command notify_desktop not allowed by ACL"}:
            fail("start page notify_desktop: " + str(refused))
        s.web.start()
        if invoke(s, "open_app") != {"ok": None}:
            fail("open_app was not answered with null")
        s.web.wait_path("/dashboard?source=desktop")


def web_application_notifies_and_sets_the_badge():
    with Session(fakes=True) as s:
        on_web_app(s)
        answer = invoke(s, "notify_desktop", "{payload: {title: '  Nouvel appel\\n', body: '', sound: true}}")
        if answer != {"ok": None}:
            fail("notify_desktop: " + str(answer))
        notes = wait_for(lambda: s.events("notify"), what="the notification at the daemon")
        note = notes[0]
        if (note["summary"], note["body"]) != ("Nouvel appel", "Nouvelle activité dans Tavrin."):
            fail("notification texts: " + str(note))
        if note["hints"].get("sound-name") != "message-new-instant":
            fail("sound hint: " + str(note["hints"]))
        invoke(s, "notify_desktop", "{payload: ['Silencieux', 'Sans son', '', false]}")
        silent = wait_for(lambda: s.events("notify")[1:], what="the silent notification")[0]
        if "sound-name" in silent["hints"]:
            fail("a silent notification asked for a sound")

        if invoke(s, "set_dock_badge", "{count: 1000}") != {"ok": None}:
            fail("set_dock_badge was not answered with null")
        badge = wait_for(lambda: s.events("badge"), what="the launcher badge")[0]
        if badge["props"] != {"count": 999, "count-visible": True}:
            fail("badge: " + str(badge))
        invoke(s, "set_dock_badge", "{count: 0}")
        cleared = wait_for(lambda: s.events("badge")[1:], what="the badge removal")[0]
        if cleared["props"].get("count-visible") is not False:
            fail("badge not removed: " + str(cleared))
        wrong = invoke(s, "set_dock_badge", "{count: -1}")
        if wrong != {"err": "invalid args `count` for command `set_dock_badge`: invalid value: integer `-1`, expected u32"}:
            fail("set_dock_badge -1: " + str(wrong))


def refused_calls_get_the_exact_text_and_foreign_frames_cannot_call():
    with Session(fakes=True) as s:
        s.web.routes["/framed"] = (200, "text/html", """<!doctype html><script>
window.frameAnswer = new Promise(resolve => addEventListener('message', e => resolve(e.data)));
</script><iframe src="data:text/html,<script>window.__TAVRIN_BRIDGE__.invoke('notify_desktop',
{payload:{title:'x',body:'y'}}).then(()=>parent.postMessage('ok','*'),e=>parent.postMessage('err:'+e,'*'))</script>">
</iframe>""")
        on_web_app(s)
        if invoke(s, "open_app") != {"err": "Command open_app not allowed by ACL"}:
            fail("open_app from the web application was not refused")
        if invoke(s, "plugin:opener|open_url", "{url: 'https://example.org'}") != \
                {"err": "Command plugin:opener|open_url not allowed by ACL"}:
            fail("open_url from the web application was not refused")
        s.control.eval("(location.href = '/framed', true)")
        s.web.wait_path("/framed")
        answer = wait_for(lambda: s.control.eval("window.frameAnswer"), what="the frame's answer")
        if answer != "err:Command notify_desktop not allowed by ACL":
            fail("a data: frame inside window main could call: " + str(answer))
        time.sleep(0.3)
        if s.events("notify"):
            fail("the frame's notification reached the daemon")

        # Neither a frame nor the page's own scripts reach the message handler: a frame that
        # posted a deeply nested object to it ended the web process at each load.
        s.web.routes["/deep-poster"] = (200, "text/html", """<!doctype html><script>
window.frameAnswer = new Promise(resolve => addEventListener('message', e => resolve(e.data)));
</script><iframe src="data:text/html,<script>
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavrinBridge;
let deep = {}; for (let i = 0; i < 30000; i++) deep = {d: deep};
try { if (h) h.postMessage(deep); } catch (e) {}
parent.postMessage('handler: ' + typeof h, '*')</script>"></iframe>""")
        processes = s.web_processes()
        for load in range(5):
            s.control.eval("(location.href = '/deep-poster?%d', true)" % load)
            s.web.wait_path("/deep-poster?%d" % load)
            # Read from the new document only: the request reaching the server comes before the
            # old page is gone, and the old page has a frame answer of its own.
            answer = wait_for(lambda: s.control.eval("location.search === '?%d' && window.frameAnswer" % load),
                              what="the posting frame's answer")
            if answer != "handler: undefined":
                fail("a data: frame reaches the message handler: " + str(answer))
        if s.control.eval("typeof (window.webkit && window.webkit.messageHandlers.tavrinBridge)") != "undefined":
            fail("the page's own scripts reach the message handler")
        if s.web_processes() != processes or address(s) != ORIGIN + "/deep-poster?4":
            fail("the web process or the page did not stay: %s, %s" % (s.web_processes(), address(s)))


WRONG_KEY_FETCH = """fetch('ipc://localhost/notify_desktop', {method: 'POST', body: '{}',
      headers: {'Content-Type': 'application/json', 'Tavrin-Bridge-Key': 'guess',
                'Tavrin-Callback': '1', 'Tavrin-Error': '2'}})"""


def a_wrong_bridge_key_is_released_without_an_answer_and_reported_sparingly():
    with Session() as s:
        on_web_app(s)
        # Released at once with an empty answer that carries no status for the page bridge.
        outcome = s.control.eval("""Promise.race([
            %s.then(r => r.text().then(t => ({status: r.status, body: t, bridge: r.headers.get('Tavrin-Response')})),
                    () => 'failed'),
            new Promise(r => setTimeout(() => r('no answer'), 5000))])""" % WRONG_KEY_FETCH)
        if outcome != {"status": 403, "body": "", "bridge": None}:
            fail("a call with a wrong key was not released with an empty answer: " + str(outcome))
        # Repeated drops all settle, and the report does not grow with them.
        settled = s.control.eval("Promise.all(Array.from({length: 200}, () => %s.then(() => 1, () => 1)))"
                                 "  .then(all => all.length)" % WRONG_KEY_FETCH)
        if settled != 200:
            fail("not every dropped call was released: " + str(settled))
        lines = [l for l in s.stderr().splitlines() if "wrong bridge key" in l]
        if not lines or len(lines) > 10 or '"guess"' not in lines[0]:
            fail("dropped calls were not reported at most once a second: " + str(lines))
        time.sleep(1.1)
        s.control.eval(WRONG_KEY_FETCH + ".then(() => 1)")
        last = [l for l in s.stderr().splitlines() if "wrong bridge key" in l][-1]
        if "left out)" not in last:
            fail("the count of lines left out is missing: " + last)


def arguments_over_the_limit_are_refused_with_the_limit_named():
    with Session() as s:
        on_web_app(s)
        answer = invoke(s, "notify_desktop", "new Uint8Array(17 * 1024 * 1024)")
        if answer != {"err": "the arguments of a page call are limited to 16 MiB (16777216 bytes)"}:
            fail("a 17 MiB call: " + str(answer)[:300])
        if invoke(s, "set_dock_badge", "{count: 1}") != {"ok": None}:
            fail("the bridge did not go on after a refused large call")


# Blocks the request transport in the current document, so the page bridge falls back to the
# web view's message handler; answers whether the request transport is blocked.
BLOCK_REQUESTS = """new Promise(resolve => {
  const meta = document.createElement('meta');
  meta.httpEquiv = 'Content-Security-Policy';
  meta.content = "connect-src 'none'";
  document.head.appendChild(meta);
  fetch('ipc://localhost/probe', {method: 'POST'}).then(() => resolve(false), () => resolve(true));
})"""


def the_message_path_judges_the_committed_document_not_the_requested_address():
    with Session(fakes=True) as s:
        def slow(handler):
            time.sleep(6)
            return "<!doctype html><title>slow</title>"
        s.web.routes["/slow"] = (200, "text/html", slow)
        on_web_app(s)
        # A foreign top-level document in window main forces the message path and calls while
        # a load of the web application is under way in the same web view.
        if not s.control.navigate("data:text/html,<!doctype html><html><head></head><body>foreign</body></html>"):
            fail("could not show the foreign document")
        wait_for(lambda: s.control.eval("document.body && document.body.textContent") == "foreign",
                 what="the foreign document")
        if s.control.eval(BLOCK_REQUESTS) is not True:
            fail("the request transport could not be blocked")
        s.control.navigate(ORIGIN + "/slow")
        wait_for(lambda: next(w["url"] for w in s.control.windows() if w["label"] == "main") == ORIGIN + "/slow",
                 what="the web view to name the web application while it loads")
        answer = invoke(s, "notify_desktop", "{payload: {title: 'x', body: 'y'}}")
        if answer != {"err": "Command notify_desktop not allowed by ACL"}:
            fail("a foreign document calling during a load to the web application: " + str(answer))
        if s.control.eval("document.body.textContent") != "foreign":
            fail("the call was not made by the foreign document")
        time.sleep(0.3)
        if s.events("notify"):
            fail("the foreign document's notification reached the daemon")


def the_start_page_calls_through_the_message_path():
    with Session(web_app=False) as s:
        wait_for(lambda: s.control.eval("document.getElementById('title').textContent") == "Tavrin est injoignable",
                 what="the start page to give up")
        if s.control.eval(BLOCK_REQUESTS) is not True:
            fail("the request transport could not be blocked")
        answer = invoke(s, "open_app")
        if answer != {"ok": None}:
            fail("open_app from the start page through the message path: " + str(answer))


def a_slow_notification_daemon_never_holds_the_window_and_bodies_stay_text():
    with Session() as s:
        s.start_fakes({"FAKE_NOTIFY_DELAY": "3", "FAKE_CAPABILITIES": "body,body-markup,sound"})
        on_web_app(s)
        # While the daemon takes its time, later calls are answered; the notification's own
        # answer comes when the daemon has replied.
        order = s.control.eval("""(async () => {
            const order = [];
            const invoke = window.__TAVRIN_BRIDGE__.invoke;
            const note = invoke('notify_desktop', {payload: {title: 'Lien', body: '<a href="https://x.test">ici</a> & <b>là</b>'}})
              .then(v => order.push(['notify', v]), e => order.push(['notify-error', e]));
            await new Promise(r => setTimeout(r, 300));
            await invoke('set_dock_badge', {count: 2}).then(v => order.push(['badge', v]));
            await note;
            return order;
        })()""")
        if order != [["badge", None], ["notify", None]]:
            fail("the window waited for the notification daemon: " + str(order))
        note = wait_for(lambda: s.events("notify"), what="the notification")[0]
        if note["body"] != '&lt;a href="https://x.test"&gt;ici&lt;/a&gt; &amp; &lt;b&gt;là&lt;/b&gt;':
            fail("the body reached a markup-reading daemon as markup: " + note["body"])
        invoke(s, "notify_desktop", "{payload: ['Encore', 'x < y']}")
        if wait_for(lambda: s.events("notify")[1:], what="the second notification")[0]["body"] != "x &lt; y":
            fail("the second body was not escaped")
        if len(s.events("capabilities")) != 1:
            fail("the daemon's capabilities were asked %d times" % len(s.events("capabilities")))


def web_notification_shim_reaches_the_daemon():
    with Session(fakes=True) as s:
        on_web_app(s)
        if s.control.eval("Notification.requestPermission()") != "granted":
            fail("permission not granted to the web application")
        s.control.eval("(new Notification('Tâche', {body: 'Échéance demain'}), true)")
        note = wait_for(lambda: s.events("notify"), what="the shim's notification")[0]
        if (note["summary"], note["body"]) != ("Tâche", "Échéance demain"):
            fail("shim notification: " + str(note))


if __name__ == "__main__":
    run_tests(start_page_opens_the_web_application_through_open_app,
              web_application_notifies_and_sets_the_badge,
              refused_calls_get_the_exact_text_and_foreign_frames_cannot_call,
              a_wrong_bridge_key_is_released_without_an_answer_and_reported_sparingly,
              arguments_over_the_limit_are_refused_with_the_limit_named,
              the_message_path_judges_the_committed_document_not_the_requested_address,
              the_start_page_calls_through_the_message_path,
              a_slow_notification_daemon_never_holds_the_window_and_bodies_stay_text,
              web_notification_shim_reaches_the_daemon)
