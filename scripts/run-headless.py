"""Runs build/korvo on a private Xvfb display, saves a screenshot, then stops it."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from desktop import Desktop, stderr_of  # noqa: E402

seconds = float(os.environ.get("KORVO_RUN_SECONDS", "8"))
with Desktop("1440x900") as d:
    shell = d.start_korvo(*sys.argv[1:])
    time.sleep(seconds)
    shot = d.screenshot("run.png")
    running = shell.poll() is None
    if running:
        # Close the window as a person would; the shell then stops its Studio and exits.
        d.close_shell(shell)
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
