"""The web views' GL compositing: chosen from the machine, forced either way by TAVRIN_GPU."""
import glob

from harness import Session, fail, run_tests, wait_for


def policy_of_main(s):
    windows = wait_for(lambda: [w for w in s.control.windows() if w["label"] == "main"], what="window main")
    return windows[0]["acceleration"]


def the_variable_forces_compositing_either_way_and_a_wrong_value_leaves_the_choice_to_the_machine():
    # Without a DRM render node the machine has no GPU: the views draw without GL compositing.
    automatic = None if glob.glob("/dev/dri/renderD*") else "never"
    for value, expected, reported in [("on", "always", False), ("off", "never", False),
                                      (None, automatic, False), ("maybe", automatic, True)]:
        with Session(start_app=False) as s:
            # The engine's own switch would pin compositing off whatever the program asks.
            s.launch(extra_env={"TAVRIN_GPU": value} if value is not None else None,
                     without=("WEBKIT_DISABLE_COMPOSITING_MODE",))
            policy = policy_of_main(s)
            if expected is not None and policy != expected:
                fail(f"TAVRIN_GPU={value}: policy {policy!r}, expected {expected!r}")
            if expected is None and policy not in ("always", "on-demand", "never"):
                fail(f"TAVRIN_GPU={value}: no policy read ({policy!r})")
            said = "TAVRIN_GPU=maybe is not understood" in s.stderr()
            if said != reported:
                fail(f"TAVRIN_GPU={value}: standard error {'lacks' if reported else 'has'} the warning: "
                     + s.stderr()[-300:])


if __name__ == "__main__":
    run_tests(the_variable_forces_compositing_either_way_and_a_wrong_value_leaves_the_choice_to_the_machine)
