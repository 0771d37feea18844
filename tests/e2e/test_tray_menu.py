"""The tray icon, its menu, the global shortcut and the menu bar of the real program, with a test
StatusNotifierWatcher on the private bus and openbox giving focus."""
import os
import subprocess
import time

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

from harness import Session, fail, run_tests, wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def start_watcher(session):
    p = session._spawn(["/usr/bin/python3", os.path.join(HERE, "tray_watcher.py"), session.dir],
                       env=session.env(), stdout=subprocess.PIPE)
    if p.stdout.readline().strip() != b"ready":
        fail("the test watcher did not start")


def bus_of(session):
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    return Gio.DBusConnection.new_for_address_sync(session.bus_address, flags, None, None)


def call(bus, name, path, interface, method, args=None, reply=None):
    return bus.call_sync(name, path, interface, method, args, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()


def registered_item(session):
    event = wait_for(lambda: next(iter(session.events("sni-register")), None), 20, "the tray item's registration")
    return event["service"]


def main_window(session):
    return next((w for w in session.control.windows() if w["label"] == "main"), None)


def menu_items(bus, service, menu_path):
    _, layout = call(bus, service, menu_path, MENU, "GetLayout", GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    return [(child[0], child[1]) for child in layout[2]]


def click(bus, service, menu_path, item_id):
    call(bus, service, menu_path, MENU, "Event", GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("s", ""), 0)))


def xdotool(session, *args):
    subprocess.run(["xdotool", *args], env=session.env(), check=True, timeout=20)


def expected_pixmap():
    icon = GdkPixbuf.Pixbuf.new_from_file(os.path.join(HERE, "..", "..", "icons", "32x32.png"))
    pixels, channels, stride = icon.get_pixels(), icon.get_n_channels(), icon.get_rowstride()
    argb = bytearray()
    for y in range(32):
        for x in range(32):
            p = y * stride + x * channels
            argb += bytes([pixels[p + 3] if channels == 4 else 255]) + pixels[p:p + 3]
    return bytes(argb)


def test_tray_item_menu_shortcut_and_menu_bar_drive_window_main():
    with Session(window_manager=True, start_app=False) as s:
        start_watcher(s)
        program = s.launch()
        bus = bus_of(s)
        service = registered_item(s)

        props = call(bus, service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                     GLib.Variant("(s)", (ITEM,)), "(a{sv})")[0]
        if props["Id"] != "tavrin-tray" or props["ToolTip"][2] != "Tavrin" or props["ItemIsMenu"]:
            fail("item properties: %r" % {k: props[k] for k in ("Id", "ToolTip", "ItemIsMenu")})
        pixmaps = props["IconPixmap"]
        if len(pixmaps) != 1 or pixmaps[0][:2] != (32, 32) or bytes(pixmaps[0][2]) != expected_pixmap():
            fail("the pixmap is not the 32x32 window icon")

        menu_path = props["Menu"]
        items = menu_items(bus, service, menu_path)
        labels = [p.get("label", "---" if p.get("type") == "separator" else None) for _, p in items]
        if labels != ["Ouvrir Tavrin", "Le fil du cabinet", "Appels", "Mails", "Tâches", "---",
                      "Vérifier les mises à jour", "---", "Quitter Tavrin"]:
            fail("tray menu: %r" % labels)
        if items[1][1].get("shortcut") != [["Control", "Shift", "space"]]:
            fail("flow shortcut: %r" % items[1][1].get("shortcut"))
        ids = {p.get("label"): i for i, p in items}

        # The start page opens the dashboard once the health probe answers (any status counts);
        # waiting for it keeps that navigation from replacing the menu's own below.
        wait_for(lambda: (main_window(s) or {}).get("visible"), 20, "window main shown")
        s.web.wait_path("/dashboard?source=desktop")

        # The close button hides window "main"; the process runs on; Activate brings it back.
        s.control.close()
        wait_for(lambda: main_window(s)["visible"] is False, 10, "window main hidden")
        time.sleep(0.5)
        if program.poll() is not None:
            fail("closing window main ended the process")
        call(bus, service, "/StatusNotifierItem", ITEM, "Activate", GLib.Variant("(ii)", (0, 0)))
        wait_for(lambda: main_window(s)["visible"], 10, "window main back after Activate")

        click(bus, service, menu_path, ids["Appels"])
        s.web.wait_path("/calls")

        # The global shortcut opens the dashboard again, once per press however long the chord is
        # held: the key's auto-repeat is no new press. A last short press comes after everything
        # the holds could have caused, so its load closes the count.
        dashboard = lambda: s.web.paths().count("/dashboard?source=desktop")
        before = dashboard()
        for press in (1, 2):
            xdotool(s, "keydown", "ctrl+shift+space")
            wait_for(lambda: dashboard() >= before + press, 15, "the shortcut's navigation")
            time.sleep(1.5)  # held: the X server repeats the key meanwhile
            xdotool(s, "keyup", "ctrl+shift+space")
        xdotool(s, "key", "ctrl+shift+space")
        wait_for(lambda: dashboard() >= before + 3, 15, "the last press's navigation")
        if dashboard() != before + 3:
            fail("three presses of the shortcut loaded the dashboard %d times" % (dashboard() - before))

        # Ctrl+= through the menu bar's accelerator, in the focused window.
        wait_for(lambda: main_window(s)["focused"], 10, "window main focused")
        xdotool(s, "key", "ctrl+equal")
        wait_for(lambda: abs(main_window(s)["zoom"] - 1.1) < 1e-9, 10, "zoom 110 %")
        xdotool(s, "key", "ctrl+minus")
        wait_for(lambda: abs(main_window(s)["zoom"] - 1.0) < 1e-9, 10, "zoom back to 100 %")

        click(bus, service, menu_path, ids["Quitter Tavrin"])
        try:
            status = program.wait(15)
        except subprocess.TimeoutExpired:
            fail("the tray's quit did not end the process")
        if status != 0:
            fail("quit ended with %d" % status)


def test_without_a_watcher_the_program_runs_and_registers_when_one_appears_then_quits_from_the_menu_bar():
    with Session(window_manager=True, start_app=False) as s:
        program = s.launch()
        wait_for(lambda: (main_window(s) or {}).get("visible"), 20, "window main shown")
        start_watcher(s)
        service = registered_item(s)
        if call(bus_of(s), service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                GLib.Variant("(ss)", (ITEM, "Id")), "(v)")[0] != "tavrin-tray":
            fail("a late watcher does not see the item")
        wait_for(lambda: main_window(s)["focused"], 10, "window main focused")
        xdotool(s, "key", "ctrl+q")  # "Quitter Tavrin" of the menu bar
        try:
            status = program.wait(15)
        except subprocess.TimeoutExpired:
            fail("the menu bar's quit did not end the process")
        if status != 0:
            fail("quit ended with %d" % status)


def test_a_tray_item_that_cannot_be_made_ends_setup_with_101():
    with Session(start_app=False) as s:
        program = s.launch(extra_env={"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(s.dir, "no-bus")},
                           control=False)
        try:
            status = program.wait(30)
        except subprocess.TimeoutExpired:
            fail("the program ran on without a tray item")
        err = s.stderr()
        if status != 101 or "Failed to setup app: error encountered during setup hook: icône de la barre d'état" not in err:
            fail("status %s, stderr %r" % (status, err[-300:]))


if __name__ == "__main__":
    run_tests(test_tray_item_menu_shortcut_and_menu_bar_drive_window_main,
              test_without_a_watcher_the_program_runs_and_registers_when_one_appears_then_quits_from_the_menu_bar,
              test_a_tray_item_that_cannot_be_made_ends_setup_with_101)
