"""Runs build/korvo on a private Xvfb display, saves a screenshot, then stops it."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from desktop import BUILD, Desktop, stderr_of  # noqa: E402

seconds = float(os.environ.get("KORVO_RUN_SECONDS", "8"))
shot = os.path.join(BUILD, "screenshots", "run.png")
with Desktop("1440x900") as d:
    shell = d.start_korvo(*sys.argv[1:])
    time.sleep(seconds)
    d.screenshot(shot)
    running = shell.poll() is None
    if running:
        # Close the window as a person would; the shell then stops its Studio and exits.
        d.run(["wmctrl", "-c", "Korvo"])
        try:
            shell.wait(15)
        except Exception:
            pass
    err = stderr_of(shell).strip()
    if err:
        print(err)
    log = os.path.join(d.home, ".local", "share", "app.korvo.desktop", "logs", "studio.log")
    if os.path.exists(log):
        with open(log, encoding="utf-8", errors="replace") as f:
            print("Studio log:\n  " + "\n  ".join(f.read().strip().splitlines()[-5:]))
print(("Korvo ran for %.0f s" % seconds) if running else "Korvo ended early (exit code %s)" % shell.returncode)
print("Screenshot: " + os.path.relpath(shot))
sys.exit(0 if running else 1)
