"""Panel shortcut: how long from the key press to the panel's page hearing it is shown, and what the
held grab costs the idle shell.

Runs the real shell with the stand-in Studio on a private desktop whose tray is a StatusNotifierWatcher.
The panel is made once, then opened 20 times by a tap of the shortcut (sent through XTest by
bench/key_tapper, timed from the request to tap) and 20 times by the tray icon's Activate over D-Bus (the reference: the same panel
opened without the keyboard); each open is timed to the panel page's korvoPanelShown reaching the Studio.
Idle CPU: the shell's process tree (web processes included, the Studio left out) over 20 s with the
shortcut held, and over 20 s after it is turned off.

usage: /usr/bin/python3 bench/shortcut_toggle.py [runs]     (default 20; needs Debian's python3-gi)
"""
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from desktop import BUILD, Desktop, http_json, wait_for  # noqa: E402
from panel_toggle import Item, shown_count, wait_shown  # noqa: E402
from processes import tree_cpu_seconds  # noqa: E402


def opens(d, shell, trigger, runs):
    times = []
    for _ in range(runs):
        trigger()  # hides it
        wait_for(lambda: not d.windows("Korvo panel"), 5)
        time.sleep(0.45)
        n = shown_count(shell.port)
        t = time.monotonic()
        trigger()
        times.append(wait_shown(shell.port, n) - t)
    return times


def idle_cpu(shell, seconds=20):
    before = tree_cpu_seconds(shell.pid)
    time.sleep(seconds)
    return (tree_cpu_seconds(shell.pid) - before) / seconds * 100


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    with Desktop("1440x900") as d:
        watcher = d.start_sni_watcher()
        shell = d.start_with_studio_page()
        item = Item(d, watcher)
        tapper = subprocess.Popen([os.path.join(BUILD, "bench", "key_tapper")], env=d.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        d.children.append(tapper)

        def key():
            tapper.stdin.write("tap\n")
            tapper.stdin.flush()
            tapper.stdout.readline()
        n = shown_count(shell.port)
        item.activate()
        wait_shown(shell.port, n)  # the panel is made once
        by_key = opens(d, shell, key, runs)
        by_tray = opens(d, shell, item.activate, runs)
        item.activate()
        wait_for(lambda: not d.windows("Korvo panel"), 5)
        time.sleep(3)
        held = idle_cpu(shell)
        off = http_json(shell.port, "POST", "/test/invoke",
                        {"page": "main", "cmd": "korvo_shortcut_set", "args": {"shortcut": "off"}})
        assert off and off.get("ok"), off
        time.sleep(3)
        released = idle_cpu(shell)
    ms = lambda v: statistics.median(v) * 1000  # noqa: E731
    print("panel shown, medians of %d (milliseconds)" % runs)
    print("  shortcut tap (XTest):      %.1f" % ms(by_key))
    print("  tray Activate over D-Bus:   %.1f   ratio %.2f" % (ms(by_tray), ms(by_key) / ms(by_tray)))
    print("idle CPU of the shell tree over 20 s: shortcut held %.2f %%, shortcut off %.2f %%" % (held, released))


if __name__ == "__main__":
    main()
