"""Stand-ins for the desktop services, on the test's private session bus.

Run as a process: `fakes.py OUTDIR`; it owns org.freedesktop.Notifications and
org.freedesktop.FileManager1, listens to launcher-badge updates, and appends one JSON line per
event to OUTDIR/events.jsonl. It prints "ready" once its names are owned.

Settings from the environment: FAKE_NOTIFY_DELAY (seconds before Notify replies, default 0) and
FAKE_CAPABILITIES (comma-separated, default "body,sound").

A test clicks a shown notification by calling InvokeAction(id, action) of the test interface
org.tavrin.FakeNotifications on /org/freedesktop/Notifications: the daemon then emits
ActionInvoked and NotificationClosed (reason 2, dismissed by the user), as a daemon does when the
user clicks.
"""
import json
import os
import sys

from gi.repository import Gio, GLib

NOTIFICATIONS_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
  <interface name="org.tavrin.FakeNotifications">
    <method name="InvokeAction"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>
"""


def main():
    out = open(os.path.join(sys.argv[1], "events.jsonl"), "a", buffering=1)
    node = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML)
    counter = [0]
    delay = float(os.environ.get("FAKE_NOTIFY_DELAY", "0"))
    capabilities = os.environ.get("FAKE_CAPABILITIES", "body,sound").split(",")

    def record(event):
        out.write(json.dumps(event) + "\n")

    def on_call(connection, sender, path, interface, method, params, invocation):
        args = params.unpack()
        if method == "Notify":
            counter[0] += 1
            app, _, icon, summary, body, actions, hints, _ = args
            record({"kind": "notify", "id": counter[0], "app": app, "icon": icon, "summary": summary, "body": body,
                    "actions": actions, "hints": hints})
            reply = GLib.Variant("(u)", (counter[0],))
            if delay > 0:
                GLib.timeout_add(int(delay * 1000), lambda: (invocation.return_value(reply), False)[1])
            else:
                invocation.return_value(reply)
        elif method == "GetCapabilities":
            record({"kind": "capabilities"})
            invocation.return_value(GLib.Variant("(as)", (capabilities,)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("fake", "tests", "1", "1.2")))
        elif method == "InvokeAction":
            notification, action = args
            path, name = "/org/freedesktop/Notifications", "org.freedesktop.Notifications"
            connection.emit_signal(None, path, name, "ActionInvoked", GLib.Variant("(us)", (notification, action)))
            connection.emit_signal(None, path, name, "NotificationClosed", GLib.Variant("(uu)", (notification, 2)))
            record({"kind": "invoked", "id": notification, "action": action})
            invocation.return_value(None)
        elif method == "ShowItems":
            record({"kind": "show-items", "uris": args[0]})
            invocation.return_value(None)
        else:
            invocation.return_value(None)

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)
    bus.register_object("/org/freedesktop/Notifications", node.interfaces[1], on_call, None, None)
    bus.register_object("/org/freedesktop/FileManager1", node.interfaces[2], on_call, None, None)

    def on_badge(connection, sender, path, interface, signal, params):
        uri, props = params.unpack()
        record({"kind": "badge", "app_uri": uri, "props": props})

    bus.signal_subscribe(None, "com.canonical.Unity.LauncherEntry", "Update", None, None,
                         Gio.DBusSignalFlags.NONE, on_badge)
    owned = []

    def acquired(*_):
        owned.append(1)
        if len(owned) == 2:
            print("ready", flush=True)

    for name in ("org.freedesktop.Notifications", "org.freedesktop.FileManager1"):
        Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, acquired, None)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
