"""The update pill of the real program under openbox (no compositing manager): offered over the
bottom-right corner of window "main" once a check has found and verified an update, painted over
a transparent background that shows main's pixels around the capsule, kept out of the taskbar and
pager, hidden when the focus leaves the program and offered again when "main" gets it back,
following "main" into the tray, dismissed by Escape until the tray's "Vérifier les mises à jour"
offers it again. The same program start shows that a click on a notification brings "main" back."""
import json
import os
import re
import subprocess
import time

from gi.repository import Gio, GLib

from harness import ORIGIN, Session, fail, run_tests, wait_for, within
from test_page_bridge import invoke
from test_tray_menu import bus_of, call, click as click_menu, menu_items, registered_item, start_watcher
from test_update_check import signed
from test_window_state import geometry, main_window, visible_window, window_info, x11

HERE = os.path.dirname(os.path.abspath(__file__))

PILL_SIZE = (520, 66)
MARGIN = 16

# Reads window `wid` of the display in DISPLAY, alpha included, and prints what the test needs:
# its size, whether it carries alpha, the alpha of its four corners and, inside the label's
# rectangle (given in window coordinates), how many pixels are opaque and how many distinct
# colours they have.
CAPTURE = r"""
import json, sys
import gi
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11
wid, left, top, right, bottom = (int(float(v)) for v in sys.argv[1:6])
display = Gdk.Display.get_default()
window = GdkX11.X11Window.foreign_new_for_display(display, wid)
width, height = window.get_width(), window.get_height()
pixbuf = Gdk.pixbuf_get_from_window(window, 0, 0, width, height)
data, stride, channels = pixbuf.get_pixels(), pixbuf.get_rowstride(), pixbuf.get_n_channels()
def pixel(x, y):
    at = y * stride + x * channels
    return tuple(data[at:at + channels])
opaque, colours = 0, set()
for y in range(max(top, 0), min(bottom, height)):
    for x in range(max(left, 0), min(right, width)):
        p = pixel(x, y)
        if channels == 4 and p[3] == 255:
            opaque += 1
            colours.add(p[:3])
corners = [pixel(x, y) for x, y in ((0, 0), (width - 1, 0), (0, height - 1), (width - 1, height - 1))]
print(json.dumps({"width": width, "height": height, "alpha": pixbuf.get_has_alpha(),
                  "corners": corners, "opaque": opaque, "colours": len(colours),
                  "dark": sum(1 for c in colours if sum(c) < 300), "light": sum(1 for c in colours if sum(c) > 600)}))
"""


# Prints, as JSON, the RGB of each point (x, y pairs given in root coordinates) as the screen
# shows it.
SCREEN_PIXELS = r"""
import json, sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
root = Gdk.get_default_root_window()
points = [int(v) for v in sys.argv[1:]]
shot = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
data, stride, channels = shot.get_pixels(), shot.get_rowstride(), shot.get_n_channels()
print(json.dumps([list(data[y * stride + x * channels:y * stride + x * channels + 3])
                  for x, y in zip(points[::2], points[1::2])]))
"""


def start_page_background():
    """The start page's own background colour (that of its body), as RGB."""
    with open(os.path.join(HERE, "..", "..", "dist", "index.html")) as f:
        colour = re.search(r"body \{[^}]*background: #([0-9a-fA-F]{6});", f.read()).group(1)
    return [int(colour[i:i + 2], 16) for i in (0, 2, 4)]


def screen_pixels(session, points):
    out = subprocess.run(["/usr/bin/python3", "-c", SCREEN_PIXELS, *(str(v) for p in points for v in p)],
                         env=session.env(), capture_output=True, text=True, timeout=20)
    if out.returncode != 0:
        fail("reading the screen: " + out.stderr[-500:])
    return json.loads(out.stdout)


def expect_main_around_the_capsule(session, pill_wid):
    """Without a compositing manager the pill's transparent area shows what is under it (main's
    page), never black; the capsule itself, its label included, is on screen."""
    pill = absolute(session, pill_wid)
    capsule = session.control.eval("(() => { const r = document.querySelector('.pill').getBoundingClientRect();"
                                   " return [r.left, r.top, r.right, r.bottom]; })()", label="update-pill")
    label = session.control.eval("(() => { const r = document.getElementById('label').getBoundingClientRect();"
                                 " return [r.left, r.top, r.right, r.bottom]; })()", label="update-pill")
    if not capsule or not label:
        fail("no capsule in the pill page")
    left, top, right, bottom = (int(v) for v in capsule)
    x, y = pill["x"], pill["y"]
    around = {"top-left corner of the window": (x + 1, y + 1),
              "bottom-left corner of the window": (x + 1, y + pill["height"] - 2),
              "left of the capsule": (x + left - 4, y + (top + bottom) // 2),
              "above the capsule": (x + (left + right) // 2, y + top - 4),
              "the capsule's rounded top-left corner": (x + left + 2, y + top + 2),
              "the capsule's rounded bottom-right corner": (x + right - 3, y + bottom - 3)}
    main_beside = (x - 12, y + pill["height"] // 2)
    inside_label = [(x + int(lx), y + (top + bottom) // 2) for lx in range(int(label[0]) + 1, int(label[2]) - 1)]

    def shown():
        pixels = screen_pixels(session, [main_beside, *around.values(), *inside_label])
        state["pixels"] = pixels
        main_colour, ring, letters = pixels[0], pixels[1:1 + len(around)], pixels[1 + len(around):]
        return all(p == main_colour for p in ring) and any(sum(p) < 300 for p in letters)
    state = {}
    if not within(shown, 10, 0.2):
        pixels = state["pixels"]
        fail("around the capsule the screen is not main's %r: %r; label painted: %r"
             % (pixels[0], dict(zip(around, pixels[1:])), any(sum(p) < 300 for p in pixels[1 + len(around):])))
    if state["pixels"][0] != start_page_background():
        fail("main's page shows %r where it paints nothing, not the start page's background %r"
             % (state["pixels"][0], start_page_background()))


# Stands in for a compositing manager starting: owns the selection by which one announces itself
# (_NET_WM_CM_S0) until its standard input closes.
COMPOSITOR = r"""
import sys
import gi
gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk
owner = Gtk.Invisible()
owner.realize()
owned = Gtk.selection_owner_set(owner, Gdk.Atom.intern("_NET_WM_CM_S0", False), Gdk.CURRENT_TIME)
print("owned" if owned else "refused", flush=True)
sys.stdin.readline()
"""


def shaped(session, wid):
    return "Window shape extents" in x11(session, "xwininfo", "-shape", "-id", wid).stdout


def expect_the_shape_to_follow_compositing(session, wid):
    """A compositing manager paints the transparent area itself: while one runs the window is
    whole, and it is cut to the capsule again when it ends."""
    if not shaped(session, wid):
        fail("the pill window is not cut to its capsule without a compositing manager")
    compositor = subprocess.Popen(["/usr/bin/python3", "-c", COMPOSITOR], env=session.env(),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        if compositor.stdout.readline().strip() != "owned":
            fail("the stand-in compositing manager did not start")
        wait_for(lambda: not shaped(session, wid), 10, "the whole pill window under a compositing manager")
    finally:
        compositor.stdin.close()
        compositor.wait(10)
    wait_for(lambda: shaped(session, wid), 10, "the pill cut to its capsule again once compositing ended")


def expect_off_the_taskbar_and_pager(session, wid):
    states = x11(session, "xprop", "-id", wid, "_NET_WM_STATE").stdout
    if "_NET_WM_STATE_SKIP_TASKBAR" not in states or "_NET_WM_STATE_SKIP_PAGER" not in states:
        fail("the pill is listed in the taskbar or pager: " + states.strip())


def window_state(session, label):
    return next((w for w in session.control.windows() if w["label"] == label), None)


def pill_shown(session):
    w = window_state(session, "update-pill")
    return w if w and w["visible"] else None


def pill_hidden(session):
    w = window_state(session, "update-pill")
    return w is not None and not w["visible"]


def pill_window(session):
    return visible_window(session, "^Mise .* jour Tavrin$", 10, "the pill on screen")


def absolute(session, wid):
    values = window_info(session, wid)
    return {"x": int(values["Absolute upper-left X"]), "y": int(values["Absolute upper-left Y"]),
            "width": int(values["Width"]), "height": int(values["Height"])}


def expect_over_the_corner(session, main_wid):
    """The pill's frame sits 16 units inside the bottom-right corner of main's frame."""
    pill_wid = pill_window(session)

    def placed():
        main, pill = geometry(session, main_wid), absolute(session, pill_wid)
        expected = (main["x"] + main["outer_width"] - PILL_SIZE[0] - MARGIN,
                    main["y"] + main["outer_height"] - PILL_SIZE[1] - MARGIN)
        place["last"] = (main, pill, expected)
        return (pill["x"], pill["y"]) == expected and (pill["width"], pill["height"]) == PILL_SIZE
    place = {}
    if not within(placed, 10):
        fail("pill not over main's corner: main %r, pill %r, expected at %r" % place["last"])
    return pill_wid


def activate(session, wid):
    """Gives window `wid` the focus as a pager would. The window manager may let a request pass
    (one that comes before it has taken a new window in), so it is asked again until it holds."""
    def active():
        return x11(session, "xdotool", "getactivewindow").stdout.strip() == wid
    for _ in range(5):
        x11(session, "xdotool", "windowactivate", wid)
        if within(active, 3, 0.1):
            return
    fail("window %s did not get the focus" % wid)


def click(session, wid, element):
    """Clicks the middle of a pill page element, as the user would."""
    box = session.control.eval(
        "(() => { const r = document.getElementById(%s).getBoundingClientRect();"
        " return [r.left + r.width / 2, r.top + r.height / 2]; })()" % json.dumps(element), label="update-pill")
    if not box:
        fail("no element " + element + " in the pill page")
    origin = absolute(session, wid)
    x11(session, "xdotool", "mousemove", "--sync", str(origin["x"] + int(box[0])), str(origin["y"] + int(box[1])),
        "click", "1")


def other_window(session):
    """Another application's window to give the focus to (Xt windows take it only when asked to)."""
    session._spawn(["xmessage", "-xrm", "*input: true", "-geometry", "+20+20", "autre application"], env=session.env())
    return visible_window(session, "^xmessage$", 10, "the other window")


def a_found_update_is_offered_over_main_until_dismissed_and_a_notification_click_brings_main_back():
    package = b"not installed by this test"
    manifest = {"version": "1.2.4", "notes": "Corrections de l’affichage",
                "platforms": {"linux-x86_64": {"url": ORIGIN + "/releases/tavrin-1.2.4.tar.gz",
                                               "signature": signed(package, "1.2.4")}}}
    with Session(window_manager=True, start_app=False, fakes=True) as s:
        start_watcher(s)
        s.web.routes["/updater.json"] = (200, "application/json", json.dumps(manifest))
        s.web.routes["/releases/tavrin-1.2.4.tar.gz"] = (200, "application/octet-stream", package)
        s.launch()
        main_wid = main_window(s)
        wait_for(lambda: geometry(s, main_wid)["top"] > 0, 10, "the window manager's frame")

        # The first check runs 6 s after start; the pill comes without taking the focus.
        wait_for(lambda: pill_shown(s), 40, "the pill to be offered")
        pill_wid = expect_over_the_corner(s, main_wid)
        if not window_state(s, "main")["focused"] or pill_shown(s)["focused"]:
            fail("showing the pill moved the focus: %r" % s.control.windows())
        wait_for(lambda: s.control.eval("document.getElementById('label').textContent", "update-pill")
                         == "Tavrin 1.2.4 est prêt", 10, "the pill's label")
        # The label as painted: light pill, dark letters, nothing around the pill.
        box = s.control.eval("(() => { const r = document.getElementById('label').getBoundingClientRect();"
                             " return [r.left, r.top, r.right, r.bottom]; })()", label="update-pill")
        time.sleep(0.5)  # the entry animation lasts 180 ms
        shot = json.loads(subprocess.run(["/usr/bin/python3", "-c", CAPTURE, pill_wid, *map(str, box)],
                                         env=s.env(), capture_output=True, text=True, timeout=20).stdout or "{}")
        if (shot.get("width"), shot.get("height")) != PILL_SIZE or not shot.get("alpha"):
            fail("the pill window is not a %dx%d window with alpha: %r" % (*PILL_SIZE, shot))
        if any(corner[3] != 0 for corner in shot["corners"][:1] + shot["corners"][2:3]):
            fail("the pill window's left corners are not transparent: %r" % shot)
        label_area = (box[2] - box[0]) * (box[3] - box[1])
        if shot["opaque"] < 0.9 * label_area or shot["dark"] < 3 or shot["light"] < 1:
            fail("no label painted on the pill: %r, label at %r" % (shot, box))
        expect_main_around_the_capsule(s, pill_wid)
        expect_off_the_taskbar_and_pager(s, pill_wid)
        expect_the_shape_to_follow_compositing(s, pill_wid)

        # The focus leaves for another application: hidden (not closed) after the short delay.
        other = other_window(s)
        activate(s, other)
        wait_for(lambda: pill_hidden(s), 10, "the pill to hide when the focus leaves")
        # Back on main: offered again, in the same place.
        activate(s, main_wid)
        wait_for(lambda: pill_shown(s), 10, "the pill back with main's focus")
        expect_over_the_corner(s, main_wid)

        # "Nouveautés" brings main forward on the release notes; the pill stays.
        click(s, pill_wid, "notes")
        s.web.wait_path("/nouveautes", timeout=15)
        wait_for(lambda: window_state(s, "main")["url"] == ORIGIN + "/nouveautes", 10, "main on the release notes")
        if not pill_shown(s):
            fail("the pill went away with the release notes")

        # Closing main puts both into the tray; the program runs on, and main comes back with
        # a second launch, the pill with it.
        if not s.control.close("main"):
            fail("close refused")
        wait_for(lambda: not window_state(s, "main")["visible"] and pill_hidden(s), 10, "main and the pill hidden")
        time.sleep(0.5)
        if s.program.poll() is not None:
            fail("the program ended when main was closed: " + s.stderr())
        if s.run_second().returncode != 0:
            fail("the second launch did not hand over")
        wait_for(lambda: window_state(s, "main")["visible"] and pill_shown(s), 15, "main and the pill back")
        pill_wid = expect_over_the_corner(s, main_wid)

        # Escape in the pill closes it and dismisses the update: main's focus no longer offers it.
        click(s, pill_wid, "label")
        wait_for(lambda: (pill_shown(s) or {}).get("focused"), 10, "the pill to take the focus")
        x11(s, "xdotool", "key", "Escape")
        wait_for(lambda: window_state(s, "update-pill") is None, 10, "Escape to close the pill")
        activate(s, other)
        activate(s, main_wid)
        wait_for(lambda: window_state(s, "main")["focused"], 10, "main focused again")
        time.sleep(1.0)  # the pill would have come back by now
        if window_state(s, "update-pill") is not None:
            fail("a dismissed update was offered again on main's focus: %r" % s.control.windows())

        # The tray's "Vérifier les mises à jour", which reads "Mettre à jour vers 1.2.4…" while the
        # update waits, offers the ready update again, without a new check.
        checks = s.web.paths().count("/updater.json")
        bus, service = bus_of(s), registered_item(s)
        menu_path = call(bus, service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)")[0]
        labels = {p.get("label"): i for i, p in menu_items(bus, service, menu_path)}
        item = labels.get("Mettre à jour vers 1.2.4…")
        if item is None:
            fail("no update item in the tray menu: %r" % list(labels))
        click_menu(bus, service, menu_path, item)
        wait_for(lambda: pill_shown(s), 10, "the tray's check to offer the ready update")
        expect_over_the_corner(s, main_wid)
        if s.web.paths().count("/updater.json") != checks:
            fail("the tray checked again although an update was ready")

        # A click on a notification (the daemon's "default" action) brings main back from the tray.
        if invoke(s, "notify_desktop", "{payload: {title: 'Nouvel appel', body: 'Maître Durand'}}") != {"ok": None}:
            fail("the web application's notification was refused")
        note = wait_for(lambda: s.events("notify"), 10, "the notification at the daemon")[-1]
        if note["icon"] != "tavrin-desktop" or note["actions"][:1] != ["default"]:
            fail("the notification carries no icon or no default action: %r" % note)
        if not s.control.close("main"):
            fail("close refused")
        wait_for(lambda: not window_state(s, "main")["visible"], 10, "main hidden")
        Gio.DBusProxy.new_sync(bus, Gio.DBusProxyFlags.DO_NOT_LOAD_PROPERTIES, None, "org.freedesktop.Notifications",
                               "/org/freedesktop/Notifications", "org.tavrin.FakeNotifications", None
                               ).call_sync("InvokeAction", GLib.Variant("(us)", (note["id"], "default")),
                                           Gio.DBusCallFlags.NONE, 5000, None)
        wait_for(lambda: window_state(s, "main")["visible"] and window_state(s, "main")["focused"], 10,
                 "the notification's click to bring main forward")
        if s.program.poll() is not None:
            fail("the program ended: " + s.stderr())


if __name__ == "__main__":
    run_tests(a_found_update_is_offered_over_main_until_dismissed_and_a_notification_click_brings_main_back)
