"""Keys and menu items in the real window under openbox: the page gets every key first and the
menu bar only what the page leaves; the Linux aliases of the menu's chords; every item of the
menu bar chosen through its menu. One program start serves all cases."""
import subprocess

from harness import ORIGIN, Session, fail, run_tests, wait_for

SEEN = """<script>
window.seen = [];
addEventListener('keydown', e => {
  if (!e.ctrlKey || e.key === 'Control' || e.key === 'Shift') return;
  const taken = TAKEN.includes(e.key);
  if (taken) e.preventDefault();
  seen.push(e.key + (taken ? ' taken' : ''));
});
</script>"""
PAGES = {
    "/keys/start": "<!doctype html><title>start</title><p>start",
    "/keys/taker": "<!doctype html><title>taker</title>" + SEEN.replace("TAKEN", "['[', '0']"),
    "/keys/leaver": "<!doctype html><title>leaver</title>" + SEEN.replace("TAKEN", "[]"),
    "/keys/edit": "<!doctype html><title>edit</title><input id=f autofocus>",
}

S = None  # the one session every case shares
WID = None  # window main's X window


def xdotool(*args):
    subprocess.run(["xdotool", *args], env=S.env(), check=True, timeout=20)


def keys(*chords):
    xdotool("key", "--delay", "50", *chords)


def main():
    return next(w for w in S.control.windows() if w["label"] == "main")


def wait_zoom(value, what):
    wait_for(lambda: abs(main()["zoom"] - value) < 1e-9, 15, "%s (zoom %s, now %s)" % (what, value, main()["zoom"]))


def wait_url(path, what):
    wait_for(lambda: main()["url"] == ORIGIN + path, 15, "%s (%s, now %s)" % (what, path, main()["url"]))


def field():
    return S.control.eval("document.getElementById('f').value")


def wait_field(value, what):
    wait_for(lambda: field() == value, 15, "%s (field %r, now %r)" % (what, value, field()))


def open_page(path, after=None):
    """Window main on `path`, reached from `after` so that there is a page to go back to."""
    for p in ([after] if after else []) + [path]:
        S.control.navigate(ORIGIN + p)
        # Asked of the page itself: the web view's address changes before the old page is gone.
        wait_for(lambda: S.control.eval("location.href === %r && document.readyState === 'complete'" % (ORIGIN + p)),
                 15, p + " loaded")
    wait_for(lambda: main()["focused"], 15, "window main focused")
    wait_for(lambda: S.control.eval("document.hasFocus()"), 15, "the page focused")


def reset_zoom():
    keys("ctrl+0")
    wait_zoom(1.0, "zoom reset")


def shown_window_ids(title):
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title], env=S.env(),
                          capture_output=True, text=True, timeout=10).stdout.split()


def wm_state():
    return subprocess.run(["xprop", "-id", WID, "_NET_WM_STATE"], env=S.env(), capture_output=True, text=True,
                          timeout=10).stdout


def fullscreen():
    return "_NET_WM_STATE_FULLSCREEN" in wm_state()


def bring_back():
    """A second launch brings window main to the front again."""
    S.run_second()
    wait_for(lambda: main()["visible"] and main()["focused"], 15, "window main back and focused")
    wait_for(lambda: S.control.eval("document.hasFocus()"), 15, "the page focused")


def loads(path):
    return S.web.paths().count(path)


# -- the page first ---------------------------------------------------------------------------

def test_a_page_that_takes_ctrl_bracket_and_ctrl_0_keeps_its_page_and_zoom():
    open_page("/keys/start")
    reset_zoom()
    open_page("/keys/taker")
    keys("ctrl+equal", "ctrl+equal")
    wait_zoom(1.2, "two zoom steps the page leaves")
    keys("ctrl+0", "ctrl+bracketleft", "ctrl+minus")
    # Keys are handled in order: once Ctrl+- has zoomed out, the two before it are settled.
    wait_zoom(1.1, "Ctrl+0 taken by the page, then Ctrl+- zooming out")
    if main()["url"] != ORIGIN + "/keys/taker":
        fail("Ctrl+[ taken by the page still left it for %s" % main()["url"])
    seen = S.control.eval("seen")
    if seen != ["=", "=", "0 taken", "[ taken", "-"]:
        fail("the page saw %r" % seen)


def test_a_page_that_leaves_them_goes_back_and_resets_its_zoom():
    open_page("/keys/leaver", after="/keys/start")
    reset_zoom()
    keys("ctrl+equal")
    wait_zoom(1.1, "zoom in")
    keys("ctrl+0")
    wait_zoom(1.0, "Ctrl+0 the page leaves")
    if S.control.eval("seen") != ["0", "=", "0"]:
        fail("the page did not see the keys first: %r" % S.control.eval("seen"))
    keys("ctrl+bracketleft")
    wait_url("/keys/start", "Ctrl+[ going back")
    keys("ctrl+bracketright")
    wait_url("/keys/leaver", "Ctrl+] going forward")


def type_abc_in_a_field():
    open_page("/keys/edit")
    S.control.eval("(document.getElementById('f').focus(), true)")
    xdotool("type", "--delay", "50", "abc")
    wait_field("abc", "the typing")


def test_ctrl_z_and_ctrl_shift_z_undo_and_redo_typing_in_a_text_field():
    type_abc_in_a_field()
    keys("ctrl+z")
    wait_field("", "Ctrl+Z undoing the typing")
    keys("ctrl+shift+z")
    wait_field("abc", "Ctrl+Shift+Z redoing it")


def test_ctrl_w_closes_window_main_while_the_page_has_the_focus():
    open_page("/keys/leaver")
    keys("ctrl+w")
    wait_for(lambda: main()["visible"] is False, 15, "Ctrl+W hiding window main")
    bring_back()


# -- aliases ----------------------------------------------------------------------------------

def test_linux_aliases_of_the_zoom_items():
    open_page("/keys/start")
    reset_zoom()
    for chord, zoom in (("ctrl+plus", 1.1), ("ctrl+KP_Add", 1.2), ("ctrl+KP_Subtract", 1.1), ("ctrl+KP_0", 1.0)):
        keys(chord)
        wait_zoom(zoom, chord)


def test_linux_aliases_of_history_reload_and_full_screen():
    open_page("/keys/leaver", after="/keys/start")
    keys("alt+Left")
    wait_url("/keys/start", "Alt+Left going back")
    keys("alt+Right")
    wait_url("/keys/leaver", "Alt+Right going forward")
    before = loads("/keys/leaver")
    keys("F5")
    wait_for(lambda: loads("/keys/leaver") > before, 15, "F5 reloading")
    keys("F11")
    wait_for(fullscreen, 15, "F11 entering full screen")
    keys("Escape")
    wait_for(lambda: not fullscreen(), 15, "Escape leaving full screen")
    # Out of full screen Escape does nothing: it must not enter it again.
    reset_zoom()
    keys("Escape", "ctrl+equal")
    wait_zoom(1.1, "a zoom step after Escape")
    if fullscreen():
        fail("Escape entered full screen")
    reset_zoom()


# -- every item of the menu bar, chosen through its menu --------------------------------------

def popup_menus():
    return [w for w in subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(S.program.pid)], env=S.env(),
                                      capture_output=True, text=True, timeout=10).stdout.split()
            if "_NET_WM_WINDOW_TYPE_POPUP_MENU" in subprocess.run(["xprop", "-id", w, "_NET_WM_WINDOW_TYPE"], env=S.env(),
                                                                  capture_output=True, text=True, timeout=10).stdout]


def choose(mnemonic, index):
    """Opens a menu with Alt and its letter, then chooses the item `index` rows down."""
    keys("alt+" + mnemonic)
    # The menu opens only once the page has let Alt and the letter pass: keys sent earlier
    # would reach the page instead.
    wait_for(popup_menus, 15, "the menu of Alt+" + mnemonic + " open")
    keys(*(["Down"] * index), "Return")
    wait_for(lambda: not popup_menus(), 15, "the menu closed")


def test_items_of_presentation():
    open_page("/keys/leaver", after="/keys/start")
    reset_zoom()
    before = loads("/keys/leaver")
    choose("p", 0)  # "Recharger la page"
    wait_for(lambda: loads("/keys/leaver") > before, 15, "Recharger la page")
    choose("p", 2)  # "Précédent"
    wait_url("/keys/start", "Précédent")
    choose("p", 3)  # "Suivant"
    wait_url("/keys/leaver", "Suivant")
    for index, zoom in ((4, 1.1), (4, 1.2), (5, 1.1), (6, 1.0)):  # "Zoom avant", "Zoom arrière", "Taille réelle"
        choose("p", index)
        wait_zoom(zoom, "item %d of Présentation" % index)
    choose("p", 7)  # "Plein écran"
    wait_for(fullscreen, 15, "Plein écran entering full screen")
    choose("p", 7)
    wait_for(lambda: not fullscreen(), 15, "Plein écran leaving full screen")
    choose("p", 1)  # "Accueil Tavrin"
    wait_url("/dashboard?source=desktop", "Accueil Tavrin")


def test_items_of_edition():
    type_abc_in_a_field()
    steps = (
        (0, "", "Annuler"), (1, "abc", "Rétablir"),
        (5, None, "Tout sélectionner"), (2, "", "Couper"), (4, "abc", "Coller"),
        (5, None, "Tout sélectionner"), (3, None, "Copier"),
    )
    for index, value, what in steps:
        choose("d", index)
        if value is not None:
            wait_field(value, what)
        else:
            wait_for(lambda: S.control.eval("(() => { const f = document.getElementById('f');"
                                            " return f.selectionStart === 0 && f.selectionEnd === 3; })()"),
                     15, what + " selecting the field")
    keys("End")
    choose("d", 4)  # "Coller" what "Copier" copied
    wait_field("abcabc", "Copier then Coller")


def test_items_of_fenetre_and_tavrin():
    open_page("/keys/start")
    choose("f", 1)  # "Agrandir"
    wait_for(lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in wm_state(), 15, "Agrandir maximizing")
    choose("f", 1)
    wait_for(lambda: "_NET_WM_STATE_MAXIMIZED_VERT" not in wm_state(), 15, "Agrandir again restoring")
    choose("f", 0)  # "Réduire"
    wait_for(lambda: "_NET_WM_STATE_HIDDEN" in wm_state(), 15, "Réduire minimizing")
    bring_back()
    choose("f", 2)  # "Fermer la fenêtre"
    wait_for(lambda: main()["visible"] is False, 15, "Fermer la fenêtre hiding window main")
    bring_back()
    choose("t", 1)  # "Masquer Tavrin", the second item now that the meaningless ones are gone
    wait_for(lambda: main()["visible"] is False, 15, "Masquer Tavrin hiding window main")
    bring_back()
    choose("t", 0)  # "À propos de Tavrin"
    about = lambda: shown_window_ids("Tavrin$")
    wait_for(lambda: len(about()) == 2, 15, "the About window next to window main")
    keys("Escape")
    wait_for(lambda: len(about()) == 1, 15, "the About window closed")
    wait_for(lambda: main()["focused"], 15, "window main focused again")
    choose("t", 2)  # "Quitter Tavrin"
    try:
        status = S.program.wait(15)
    except subprocess.TimeoutExpired:
        fail("Quitter Tavrin did not end the process")
    if status != 0:
        fail("Quitter Tavrin ended with %d" % status)


if __name__ == "__main__":
    with Session(window_manager=True) as session:
        S = session
        for path, body in PAGES.items():
            session.web.routes[path] = (200, "text/html; charset=utf-8", body)
        # The start page opens the dashboard once the health probe answers; waiting for it keeps
        # that navigation from replacing the cases' own.
        wait_for(lambda: any(w["label"] == "main" and w["url"] == ORIGIN + "/dashboard?source=desktop"
                             for w in session.control.windows()), 30, "window main on the dashboard")
        WID = wait_for(lambda: next(iter(shown_window_ids("^Tavrin$")), None), 30, "window main on screen")
        run_tests(test_a_page_that_takes_ctrl_bracket_and_ctrl_0_keeps_its_page_and_zoom,
                  test_a_page_that_leaves_them_goes_back_and_resets_its_zoom,
                  test_ctrl_z_and_ctrl_shift_z_undo_and_redo_typing_in_a_text_field,
                  test_ctrl_w_closes_window_main_while_the_page_has_the_focus,
                  test_linux_aliases_of_the_zoom_items,
                  test_linux_aliases_of_history_reload_and_full_screen,
                  test_items_of_presentation,
                  test_items_of_edition,
                  test_items_of_fenetre_and_tavrin)
