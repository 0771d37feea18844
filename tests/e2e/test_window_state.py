"""The window-state file in a real window under openbox: the first start's default geometry and
minimum size, recording a moved and resized window at exit, restoring it at the next start."""
import json
import os
import signal
import subprocess
import sys

from harness import Session, fail, run_tests, wait_for

KEYS = ["width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated", "fullscreen"]


def x11(session, *argv):
    return subprocess.run(list(argv), env=session.env(), capture_output=True, text=True, timeout=10)


def visible_window(session, title, timeout, what):
    """The id of the first shown window whose title matches the regular expression `title`."""
    def find():
        out = x11(session, "xdotool", "search", "--onlyvisible", "--name", title).stdout.split()
        return out[0] if out else None
    return wait_for(find, timeout, what)


def main_window(session):
    return visible_window(session, "^Tavrin$", 30, "the main window on screen")


def window_info(session, wid):
    """What xwininfo tells of the window, by name ("Absolute upper-left X", "Width", ...)."""
    values = {}
    for line in x11(session, "xwininfo", "-id", wid).stdout.splitlines():
        name, _, value = line.strip().partition(":")
        values[name] = value.strip()
    return values


def geometry(session, wid):
    """Outer frame position and content size as the X server and the window manager see them."""
    values = window_info(session, wid)
    extents = x11(session, "xprop", "-id", wid, "_NET_FRAME_EXTENTS").stdout
    left, right, top, bottom = (int(v) for v in extents.split("=")[1].split(",")) if "=" in extents else (0, 0, 0, 0)
    return {"x": int(values["Absolute upper-left X"]) - left, "y": int(values["Absolute upper-left Y"]) - top,
            "width": int(values["Width"]), "height": int(values["Height"]),
            "outer_width": int(values["Width"]) + left + right, "outer_height": int(values["Height"]) + top + bottom,
            "top": top}


def settle(session, wid, check, what):
    return wait_for(lambda: (lambda g: g if check(g) else None)(geometry(session, wid)), 10, what)


def state_file(session):
    return os.path.join(session.home, "data", "com.dulvix.tavrin", ".window-state.json")


def quit_program(session):
    answer = session.control.call({"op": "exit", "status": 0})
    if not answer.get("ok"):
        fail("the exit command was refused: %r" % answer)
    try:
        status = session.program.wait(15)
    except subprocess.TimeoutExpired:
        fail("the program did not end after the exit command")
    if status != 0:
        fail("exit status %r, stderr: %s" % (status, session.stderr()))


def write_state(session, table):
    os.makedirs(os.path.dirname(state_file(session)), exist_ok=True)
    with open(state_file(session), "w") as f:
        json.dump(table, f)


def record(width, height, x, y, prev_x=0, prev_y=0, maximized=False):
    return dict(zip(KEYS, [width, height, x, y, prev_x, prev_y, maximized, True, True, False]))


def maximized(session, wid):
    return "_NET_WM_STATE_MAXIMIZED_VERT" in x11(session, "xprop", "-id", wid, "_NET_WM_STATE").stdout


def unmaximize(session, wid):
    """Asks the window manager, as its title bar's button does."""
    script = ("import gi\ngi.require_version('Gdk', '3.0')\ngi.require_version('GdkX11', '3.0')\n"
              "from gi.repository import Gdk, GdkX11\nGdk.init([])\nd = Gdk.Display.get_default()\n"
              "GdkX11.X11Window.foreign_new_for_display(d, %d).unmaximize()\nd.flush()\n" % int(wid))
    if subprocess.run([sys.executable, "-c", script], env=session.env(), timeout=30).returncode != 0:
        fail("could not ask for the window to be un-maximized")


def hide_by_menu(session, wid):
    """Chooses "Masquer Tavrin" from the keyboard: Alt+T opens the first menu on its first item,
    "À propos de Tavrin"; the next one is "Masquer Tavrin"."""
    def shown():
        return len(x11(session, "xdotool", "search", "--onlyvisible", "--class", "tavrin").stdout.split())
    before = shown()
    x11(session, "xdotool", "windowactivate", "--sync", wid)
    x11(session, "xdotool", "key", "alt+t")
    wait_for(lambda: shown() > before, 10, "the menu to open")
    x11(session, "xdotool", "key", "Down", "Return")


def end_by_signal(session, signum):
    """The program ends as its quit does: status 0, its instance socket gone."""
    session.program.send_signal(signum)
    try:
        status = session.program.wait(15)
    except subprocess.TimeoutExpired:
        fail("the program did not end after signal %d" % signum)
    if status != 0:
        fail("signal %d: exit status %r, stderr: %s" % (signum, status, session.stderr()[-2000:]))
    if os.path.exists(os.path.join(session.home, "runtime", "com_dulvix_tavrin_si.sock")):
        fail("signal %d left the single-instance socket behind" % signum)


def read_state(session):
    with open(state_file(session)) as f:
        text = f.read()
    table = json.loads(text)
    if text != json.dumps(table, indent=2, ensure_ascii=False):
        fail("the file is not two-space pretty JSON: " + text)
    for label, record in table.items():
        if list(record) != KEYS:
            fail("keys of %s out of order: %r" % (label, list(record)))
    return table


def test_first_start_moves_and_resizes_are_kept_and_restored():
    with Session(window_manager=True) as s:
        if os.path.exists(state_file(s)):
            fail("a fresh home already has a state file")
        wid = main_window(s)
        g = settle(s, wid, lambda g: g["top"] > 0, "the window manager's frame")
        if (g["width"], g["height"]) != (1360, 880):
            fail("first start content size %r" % g)
        # Centred on the 1920x1080 screen, frame included, give or take the frame's own parts.
        if abs(g["x"] + g["outer_width"] / 2 - 960) > 16 or abs(g["y"] + g["outer_height"] / 2 - 540) > 32:
            fail("first start not centred: %r" % g)

        x11(s, "xdotool", "windowsize", wid, "500", "300")
        small = settle(s, wid, lambda g: g["width"] < 1360, "the window to shrink")
        if (small["width"], small["height"]) != (960, 640):
            fail("the window manager made the window %dx%d, below 960x640 or not to it" % (small["width"], small["height"]))

        x11(s, "xdotool", "windowsize", wid, "1200", "800")
        x11(s, "xdotool", "windowmove", wid, "150", "120")
        moved = settle(s, wid, lambda g: (g["width"], g["height"]) == (1200, 800) and abs(g["x"] - 150) < 40,
                       "the window to move and grow")
        quit_program(s)
        main = read_state(s).get("main")
        if not main:
            fail("no record of the main window")
        expected = {"width": 1200, "height": 800, "x": moved["x"], "y": moved["y"],
                    "maximized": False, "visible": True, "decorated": True, "fullscreen": False}
        got = {k: main[k] for k in expected}
        if got != expected:
            fail("recorded %r, expected %r" % (got, expected))

        # The next start restores it; hiding it by its close button is recorded, yet it opens visible.
        s.launch()
        wid = main_window(s)
        restored = settle(s, wid, lambda g: (g["width"], g["height"]) == (1200, 800)
                          and (g["x"], g["y"]) == (moved["x"], moved["y"]), "the restored geometry")
        if not s.control.close():
            fail("close refused")
        wait_for(lambda: not any(w["visible"] for w in s.control.windows() if w["label"] == "main"), 10,
                 "the close button to hide the window")
        quit_program(s)
        main = read_state(s)["main"]
        if main["visible"] or (main["x"], main["y"], main["width"], main["height"]) != (
                restored["x"], restored["y"], 1200, 800):
            fail("after hiding: %r" % main)

        s.launch()
        wid = main_window(s)
        if not any(w["visible"] for w in s.control.windows() if w["label"] == "main"):
            fail("a window recorded hidden must open visible")
        place = settle(s, wid, lambda g: (g["x"], g["y"]) == (restored["x"], restored["y"]), "the restored place")
        # Hidden, then brought back by a second launch: it comes back where it was, not centred.
        s.control.close()
        wait_for(lambda: not x11(s, "xdotool", "search", "--onlyvisible", "--name", "^Tavrin$").stdout.strip(), 10,
                 "the window to hide")
        if s.run_second().returncode != 0:
            fail("the second launch did not hand over")
        wid = main_window(s)
        settle(s, wid, lambda g: (g["x"], g["y"]) == (place["x"], place["y"]), "the window back in place")
        # "Masquer Tavrin" hides it as its close button does: the place is kept.
        hide_by_menu(s, wid)
        wait_for(lambda: not any(w["visible"] for w in s.control.windows() if w["label"] == "main"), 10,
                 "the menu item to hide the window")
        quit_program(s)
        main = read_state(s)["main"]
        if main["visible"] or (main["x"], main["y"]) != (place["x"], place["y"]):
            fail("after \"Masquer Tavrin\": %r, the window was at %r" % (main, place))


def test_a_broken_file_gives_the_default_geometry_and_is_replaced():
    with Session(window_manager=True, start_app=False) as s:
        os.makedirs(os.path.dirname(state_file(s)), exist_ok=True)
        with open(state_file(s), "w") as f:
            f.write('{"main": {"width": 700, "height": 500}}')  # keys missing: the whole file counts as absent
        s.launch()
        wid = main_window(s)
        g = settle(s, wid, lambda g: g["top"] > 0, "the window manager's frame")
        if (g["width"], g["height"]) != (1360, 880):
            fail("a broken file changed the size: %r" % g)
        quit_program(s)
        if read_state(s)["main"]["width"] != 1360:
            fail("the broken file was not replaced")


def test_a_maximized_window_comes_back_as_it_was_and_signals_quit_as_the_menu_does():
    # Maximized at (0,0) on the screen; un-maximized it was 1200x800 at (300,150).
    saved = record(1200, 800, 0, 0, 300, 150, maximized=True)
    with Session(window_manager=True, start_app=False) as s:
        write_state(s, {"main": saved})
        # An untouched run: what the window manager does to apply the record arrives after the
        # restore's calls, and must not change it.
        s.launch()
        wid = main_window(s)
        wait_for(lambda: maximized(s, wid), 20, "the window maximized")
        settle(s, wid, lambda g: g["width"] > 1800, "the maximized size")
        quit_program(s)
        if read_state(s)["main"] != saved:
            fail("an untouched run changed the record: %r" % read_state(s)["main"])

        # Un-maximized after a restart, the window takes its saved size and place back.
        s.launch()
        wid = main_window(s)
        wait_for(lambda: maximized(s, wid), 20, "the window maximized")
        unmaximize(s, wid)
        settle(s, wid, lambda g: (g["width"], g["height"], g["x"], g["y"]) == (1200, 800, 300, 150),
               "1200x800 at (300,150) once un-maximized")

        # Kept current while running: a move reaches the file without a quit.
        x11(s, "xdotool", "windowmove", wid, "200", "100")
        moved = settle(s, wid, lambda g: g["x"] != 300, "the window to move")
        wait_for(lambda: os.path.exists(state_file(s)) and read_state(s)["main"]["x"] == moved["x"], 20,
                 "the move written while the program runs")
        end_by_signal(s, signal.SIGTERM)
        expected = record(1200, 800, moved["x"], moved["y"], 0, 0)
        got = read_state(s)["main"]
        if {k: got[k] for k in KEYS if k not in ("prev_x", "prev_y")} != {
                k: expected[k] for k in KEYS if k not in ("prev_x", "prev_y")}:
            fail("after SIGTERM the file holds %r" % got)



def test_sizes_fit_the_work_area_of_a_small_screen():
    with Session(window_manager=True, start_app=False, screen="1440x900") as s:
        def fits(g):
            return g["top"] > 0 and g["x"] >= 0 and g["y"] >= 0 and g["x"] + g["outer_width"] <= 1440 \
                and g["y"] + g["outer_height"] <= 900
        # The first start's 1360x880, under a title bar, is taller than the screen.
        s.launch()
        wid = main_window(s)
        g = settle(s, wid, fits, "the first start's window within the 1440x900 screen")
        quit_program(s)
        # A record far larger than any screen: the window fits, and so does what is written back.
        write_state(s, {"main": record(32767, 32767, 0, 0)})
        s.launch()
        wid = main_window(s)
        settle(s, wid, fits, "a 32767x32767 record's window within the screen")
        quit_program(s)
        main = read_state(s)["main"]
        if main["width"] > 1440 or main["height"] > 900:
            fail("written back: %r" % main)


def test_under_wayland_the_size_is_the_same_at_every_start():
    """GTK draws the title bar and the shadow itself under Wayland; the size recorded is the size
    restored, so three starts give the same window. Ended by the menu's quit, by SIGHUP (the
    terminal gone) and by SIGINT (Ctrl+C), the program writes its file each time."""
    with Session(wayland=True, start_app=False) as s:
        seen = []
        for end in (quit_program, lambda s: end_by_signal(s, signal.SIGHUP), lambda s: end_by_signal(s, signal.SIGINT)):
            s.launch()
            wait_for(lambda: any(w["visible"] for w in s.control.windows() if w["label"] == "main"), 30,
                     "the main window shown")
            inner = wait_for(lambda: s.control.eval("innerWidth + 'x' + innerHeight"), 30, "the page's size")
            if os.path.exists(state_file(s)):
                os.unlink(state_file(s))  # each run's own write is read
            end(s)
            main = read_state(s)["main"]
            seen.append((inner, main["width"], main["height"]))
        if len(set(seen)) != 1 or seen[0][1:] != (1360, 880):
            fail("page size and record at each start: %r" % seen)


if __name__ == "__main__":
    run_tests(test_first_start_moves_and_resizes_are_kept_and_restored,
              test_a_broken_file_gives_the_default_geometry_and_is_replaced,
              test_a_maximized_window_comes_back_as_it_was_and_signals_quit_as_the_menu_does,
              test_sizes_fit_the_work_area_of_a_small_screen,
              test_under_wayland_the_size_is_the_same_at_every_start)
