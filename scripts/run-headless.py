"""The main job without a display: runs build/korvo on a private Xvfb display until its window shows the
Studio page, saves a screenshot (build/screenshots/run.png), then closes the window.

Exits 0 only when the Studio page was shown. Otherwise it prints what the start-up page says and exits 1:
the shell writes each failure it shows there to standard error ("Korvo: start-up page: ..."); when none
came within the bound, the text read off the screenshot.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from desktop import Desktop, read_text, stderr_of, wait_for  # noqa: E402

# How long the Studio may take to be shown, from the program's start.
STUDIO_PAGE_BOUND = 60
FAILURE_PREFIX = "Korvo: start-up page: "


def steps(trace):
    """The names of the start-up steps the shell has traced so far, in order (the trace names a page by its
    scheme: the start-up page's is korvo, the Studio page's http)."""
    try:
        with open(trace, encoding="utf-8", errors="replace") as f:
            return [line.rstrip("\n").split(" ", 1)[1] for line in f if " " in line]
    except FileNotFoundError:
        return []


def page_shown(trace, scheme):
    """True when the last page the window committed is of `scheme` and has loaded and been drawn."""
    seen = steps(trace)
    committed = [i for i, s in enumerate(seen) if s.startswith("page committed ")]
    if not committed or seen[committed[-1]] != "page committed " + scheme:
        return False
    return {"load finished " + scheme, "first paint " + scheme} <= set(seen[committed[-1]:])


def studio_page_shown(trace):
    return page_shown(trace, "http")


def failures(shell):
    """The start-up page's failure messages the shell reported, in order."""
    return [line[len(FAILURE_PREFIX):] for line in stderr_of(shell).splitlines() if line.startswith(FAILURE_PREFIX)]


def main():
    with Desktop("1440x900") as d:
        trace = os.path.join(d.tmp, "startup-trace")
        started = time.monotonic()
        shell = d.start_korvo(*sys.argv[1:], env={"KORVO_STARTUP_TRACE": trace})
        wait_for(lambda: studio_page_shown(trace) or failures(shell) or shell.poll() is not None,
                 STUDIO_PAGE_BOUND, 0.1)
        shown_after = time.monotonic() - started
        if studio_page_shown(trace):
            # The page is drawn: a moment more lets the web process paint all of it before the screenshot.
            time.sleep(1)
        elif shell.poll() is None:
            # The start-up page shows a message once it has loaded; a moment more lets it be painted.
            wait_for(lambda: page_shown(trace, "korvo"), 10, 0.1)
            time.sleep(1)
        shot = d.screenshot("run.png")
        shown = studio_page_shown(trace) and shell.poll() is None
        messages = failures(shell)
        screen = "" if shown or messages or shell.poll() is not None else read_text(shot)
        ended = shell.poll()
        if ended is None:
            # Close the window as a person would; the shell then stops its Studio and exits.
            d.close_shell(shell)
        other = [line for line in stderr_of(shell).splitlines() if not line.startswith(FAILURE_PREFIX)]
        if other:
            print("\n".join(other))
        if not shown:
            log = os.path.join(d.home, ".local", "share", "app.korvo.desktop", "logs", "studio.log")
            if os.path.exists(log):
                with open(log, encoding="utf-8", errors="replace") as f:
                    print("Studio log:\n  " + "\n  ".join(f.read().strip().splitlines()[-5:]))
    if shown:
        print("Korvo showed the Studio page %.1f s after it started." % shown_after)
    elif ended is not None:
        print("Korvo ended before it showed the Studio page (exit code %s)." % ended)
    elif messages:
        print("Korvo did not show the Studio page.")
    else:
        print("Korvo did not show the Studio page within %d s." % STUDIO_PAGE_BOUND)
    for message in messages:
        print("The start-up page says: " + message)
    if screen:
        print("The screen reads: " + screen)
    print("Screenshot: " + os.path.relpath(shot))
    return 0 if shown else 1


if __name__ == "__main__":
    sys.exit(main())
