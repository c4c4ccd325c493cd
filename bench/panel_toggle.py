"""Quick-task panel: how long from the tray icon's activation to the panel's page hearing it is shown,
and what the panel adds to the shell's memory.

Runs the real shell with the stand-in Studio on a private desktop whose tray is a StatusNotifierWatcher,
activates the icon over D-Bus (as a desktop panel does on a click) and waits for the panel page's
korvoPanelShown callback to reach the Studio. Cold: the first open of a freshly started shell (the window
and its page are made); warm: a re-open of the hidden panel. The floor is bench/bare_panel: a bare
WebKitGTK window with the same page, made on its first signal and shown on the next ones, told the same
way. Memory: proportional set size (PSS) of the shell with its web processes, the panel never made vs
made and hidden, and the number of network processes in each.

usage: /usr/bin/python3 bench/panel_toggle.py [runs]     (default 20; needs Debian's python3-gi)
"""
import os
import signal
import statistics
import subprocess
import sys
import time

from gi.repository import Gio, GLib

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from desktop import BUILD, Desktop, http_json, wait_for  # noqa: E402
from processes import proc_file, tree_memory_kib, tree_pids  # noqa: E402


def shown_count(port):
    state = http_json(port, "GET", "/test/state", timeout=5) or {}
    return len([c for c in state.get("callbacks", []) if c["name"] == "korvoPanelShown"])


def wait_shown(port, before, timeout=30):
    deadline = time.monotonic() + timeout
    while shown_count(port) <= before:
        if time.monotonic() > deadline:
            raise RuntimeError("the panel page never heard it was shown")
        time.sleep(0.001)
    return time.monotonic()


class Item:
    """The shell's StatusNotifierItem, reached over the desktop's session bus."""

    def __init__(self, d, watcher):
        wait_for(lambda: watcher.items, 15)
        self.name, self.path = watcher.items[0]
        self.bus = Gio.DBusConnection.new_for_address_sync(
            d.bus_address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)

    def activate(self):
        self.bus.call_sync(self.name, self.path, "org.kde.StatusNotifierItem", "Activate",
                           GLib.Variant("(ii)", (600, 300)), None, Gio.DBusCallFlags.NONE, 5000, None)


def pss_kib(root_pid):
    return tree_memory_kib(root_pid)["pss"]


def network_processes(root_pid):
    return sum(1 for pid in tree_pids(root_pid) if (proc_file(pid, "comm") or "").startswith("WebKitNetwork"))


def settle(port):
    # Let the pages finish their own work so the measurements see the panel alone.
    time.sleep(1.5)
    return shown_count(port)


def shell_runs(runs):
    cold, warm, memory = [], [], None
    for run in range(runs):
        with Desktop("1440x900") as d:
            watcher = d.start_sni_watcher()
            shell = d.start_with_studio_page()
            item = Item(d, watcher)
            n = settle(shell.port)
            if run == 0:
                never = (pss_kib(shell.pid), network_processes(shell.pid))
            t = time.monotonic()
            item.activate()
            cold.append(wait_shown(shell.port, n) - t)
            if run == 0:
                for _ in range(runs):
                    item.activate()  # hides it
                    wait_for(lambda: not d.windows("Korvo panel"), 5)
                    time.sleep(0.45)  # past the pause that takes a click for the one that hid it
                    n = shown_count(shell.port)
                    t = time.monotonic()
                    item.activate()
                    warm.append(wait_shown(shell.port, n) - t)
                item.activate()
                wait_for(lambda: not d.windows("Korvo panel"), 5)
                time.sleep(2)
                memory = (never, (pss_kib(shell.pid), network_processes(shell.pid)))
    return cold, warm, memory


def floor_runs(runs):
    cold, warm = [], []
    for run in range(runs):
        with Desktop("1440x900") as d:
            shell = d.start_with_studio_page()
            bare = subprocess.Popen([os.path.join(BUILD, "bench", "bare_panel"),
                                     "http://127.0.0.1:%d/panel" % shell.port], env=d.env,
                                    stderr=subprocess.DEVNULL)
            d.children.append(bare)
            time.sleep(1)
            n = settle(shell.port)
            t = time.monotonic()
            bare.send_signal(signal.SIGHUP)
            cold.append(wait_shown(shell.port, n) - t)
            if run == 0:
                for _ in range(runs):
                    bare.send_signal(signal.SIGUSR2)
                    wait_for(lambda: not d.windows("Bare panel"), 5)
                    time.sleep(0.45)
                    n = shown_count(shell.port)
                    t = time.monotonic()
                    bare.send_signal(signal.SIGHUP)
                    warm.append(wait_shown(shell.port, n) - t)
    return cold, warm


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    cold, warm, memory = shell_runs(runs)
    floor_cold, floor_warm = floor_runs(runs)
    ms = lambda v: statistics.median(v) * 1000  # noqa: E731
    print("panel shown, medians of %d (milliseconds)" % runs)
    print("%-10s %10s %14s %8s" % ("", "shell", "bare WebKitGTK", "ratio"))
    print("%-10s %10.1f %14.1f %8.2f" % ("cold open", ms(cold), ms(floor_cold), ms(cold) / ms(floor_cold)))
    print("%-10s %10.1f %14.1f %8.2f" % ("warm open", ms(warm), ms(floor_warm), ms(warm) / ms(floor_warm)))
    (never_pss, never_net), (hidden_pss, hidden_net) = memory
    print("shell PSS with its web processes: panel never made %.1f MiB (%d network process), made and hidden "
          "%.1f MiB (%d network process): +%.1f MiB" % (never_pss / 1024, never_net, hidden_pss / 1024, hidden_net,
                                                        (hidden_pss - never_pss) / 1024))


if __name__ == "__main__":
    main()
