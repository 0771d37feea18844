"""Page calls through the bridge in a real window: the capability check, the commands, and the
desktop services they reach (stand-ins for the notification daemon and the launcher)."""
import time

from harness import ORIGIN, Session, fail, run_tests, wait_for

INVOKE = "window.__TAVRIN_BRIDGE__.invoke({name}, {args}).then(v => ({{ok: v}}), e => ({{err: e}}))"


def invoke(s, name, args="{}", label="main"):
    return s.control.eval(INVOKE.format(name=repr(name), args=args), label)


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


def a_wrong_bridge_key_gets_no_answer():
    with Session() as s:
        on_web_app(s)
        outcome = s.control.eval("""Promise.race([
            fetch('ipc://localhost/notify_desktop', {method: 'POST', body: '{}',
                  headers: {'Content-Type': 'application/json', 'Tavrin-Bridge-Key': 'guess',
                            'Tavrin-Callback': '1', 'Tavrin-Error': '2'}}).then(() => 'answered', () => 'failed'),
            new Promise(r => setTimeout(() => r('no answer'), 1500))])""")
        if outcome != "no answer":
            fail("a call with a wrong key was answered: " + str(outcome))
        if "guess" not in s.stderr():
            fail("the mismatch was not reported on standard error")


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
              a_wrong_bridge_key_gets_no_answer,
              web_notification_shim_reaches_the_daemon)
