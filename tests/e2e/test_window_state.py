"""The window-state file in a real window under openbox: the first start's default geometry and
minimum size, recording a moved and resized window at exit, restoring it at the next start."""
import json
import os
import subprocess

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
        settle(s, main_window(s), lambda g: (g["x"], g["y"]) == (place["x"], place["y"]), "the window back in place")
        quit_program(s)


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


if __name__ == "__main__":
    run_tests(test_first_start_moves_and_resizes_are_kept_and_restored,
              test_a_broken_file_gives_the_default_geometry_and_is_replaced)
