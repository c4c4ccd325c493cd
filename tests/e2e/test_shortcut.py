"""The panel shortcut, the desktop entry's actions and the folder chooser, with the real shell."""
import json
import os
import subprocess
import sys
import threading
import time
import unittest

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
sys.path.insert(0, SUPPORT)
from desktop import Desktop, invoke, stderr_of, wait_for  # noqa: E402

DEFAULT = {"shortcut": "Alt+Super+KeyZ", "label": "Win+Alt+Z", "registered": True}


def shown(d, shell):
    return len(d.callbacks(shell.port, "korvoPanelShown"))


def panel_visible(d):
    return bool(d.windows("Korvo panel"))


class PanelShortcut(unittest.TestCase):
    def test_a_tap_toggles_the_panel_also_with_num_lock(self):
        with Desktop() as d:
            shell = d.start_with_studio_page()
            self.assertEqual(invoke(shell, "korvo_shortcut_state"), {"ok": True, "value": DEFAULT})
            d.run(["xdotool", "key", "super+alt+z"])
            self.assertTrue(wait_for(lambda: shown(d, shell) == 1, 15), stderr_of(shell))
            self.assertTrue(wait_for(lambda: panel_visible(d), 5))
            self.assertEqual(invoke(shell, "korvo_shortcut_state", page="panel"), {"ok": True, "value": DEFAULT})
            d.run(["xdotool", "key", "super+alt+z"])
            self.assertTrue(wait_for(lambda: not panel_visible(d), 5), "a second tap hides it")
            time.sleep(0.5)
            d.run(["xdotool", "key", "Num_Lock"])
            d.run(["xdotool", "key", "super+alt+z"])
            self.assertTrue(wait_for(lambda: shown(d, shell) == 2, 15), "Num Lock on changes nothing")

    def test_a_combination_another_program_holds_keeps_the_old_one(self):
        with Desktop() as d:
            first = d.start_with_studio_page()
            # A second shell (its own Studio port) finds the default taken by the first.
            second = d.start_with_studio_page()
            taken = invoke(second, "korvo_shortcut_state")["value"]
            self.assertEqual(taken, {"shortcut": "Alt+Super+KeyZ", "label": "Win+Alt+Z", "registered": False,
                                     "error": "Win+Alt+Z is already used by another app, so the panel has no "
                                              "shortcut yet. Pick another here."})
            self.assertEqual(invoke(second, "korvo_shortcut_set", {"shortcut": "ctrl + alt + k"})["value"],
                             {"shortcut": "Ctrl+Alt+KeyK", "label": "Ctrl+Alt+K", "registered": True})
            kept = invoke(first, "korvo_shortcut_set", {"shortcut": "Ctrl+Alt+K"})["value"]
            self.assertEqual(kept, {"shortcut": "Alt+Super+KeyZ", "label": "Win+Alt+Z", "registered": True,
                                    "error": "Ctrl+Alt+K is already used by another app, so Korvo kept Win+Alt+Z. "
                                             "Pick another."})
            d.run(["xdotool", "key", "ctrl+alt+k"])
            self.assertTrue(wait_for(lambda: shown(d, second) == 1, 15), "the second shell's shortcut works")
            self.assertEqual(shown(d, first), 0)
            self.assertEqual(invoke(first, "korvo_shortcut_set", {"shortcut": "Win+Space"}),
                             {"ok": False, "error": "Win+Space is kept by the system for switching keyboards. "
                                                    "Pick another."})

    def test_off_is_saved_and_a_restart_comes_up_without_a_shortcut(self):
        with Desktop() as d:
            shell = d.start_with_studio_page()
            empty = {"shortcut": "", "label": "", "registered": False}
            self.assertEqual(invoke(shell, "korvo_shortcut_set", {"shortcut": "off"}), {"ok": True, "value": empty})
            saved = os.path.join(d.home, ".config", "app.korvo.desktop", "panel-shortcut.json")
            with open(saved, "rb") as f:
                self.assertEqual(f.read(), b'{"shortcut":""}')
            d.run(["xdotool", "key", "super+alt+z"])
            time.sleep(1)
            self.assertEqual(shown(d, shell), 0, "no shortcut, no panel")
            self.assertEqual(d.close_shell(shell), 0)
            again = d.start_with_studio_page(port=shell.port)
            self.assertEqual(invoke(again, "korvo_shortcut_state"), {"ok": True, "value": empty})


class DesktopEntry(unittest.TestCase):
    def test_entry_is_valid_and_its_action_reaches_the_running_shell(self):
        with Desktop() as d:
            shell = d.start_with_studio_page()
            entry = os.path.join(d.home, ".local", "share", "applications", "app.korvo.desktop.desktop")
            self.assertTrue(wait_for(lambda: os.path.exists(entry), 10))
            r = d.run(["desktop-file-validate", entry])
            self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
            # The icon it names is in the user's icon theme, where launchers and notification servers look.
            for size in (32, 128, 256):
                icon = os.path.join(d.home, ".local", "share", "icons", "hicolor", "%dx%d" % (size, size), "apps",
                                    "app.korvo.desktop.png")
                self.assertTrue(wait_for(lambda: os.path.exists(icon), 10), icon)
                with open(icon, "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n", icon)
            # Launched the way desktops launch an entry's action (GLib's desktop-entry launcher).
            env = dict(d.env, QRV_DESKTOP_SHELL_PORT=str(shell.port), STUDIO_STANDIN_TEST="1")
            launch = ("from gi.repository import Gio; import sys; "
                      "Gio.DesktopAppInfo.new_from_filename(sys.argv[1]).launch_action(sys.argv[2], None)")
            subprocess.run(["/usr/bin/python3", "-c", launch, entry, "quick"], env=env, check=True, timeout=30)
            self.assertTrue(wait_for(lambda: shown(d, shell) == 1, 20), stderr_of(shell))


class FolderPicker(unittest.TestCase):
    def test_chooser_over_its_window_and_escape_answers_null(self):
        with Desktop() as d:
            shell = d.start_with_studio_page()
            answer = {}
            t = threading.Thread(target=lambda: answer.update(
                invoke(shell, "korvo_pick_folder", {"initialFolder": d.home}) or {}))
            t.start()
            self.assertTrue(wait_for(lambda: d.windows("Choose a project folder"), 15), stderr_of(shell))
            d.screenshot("folder-chooser.png")
            d.run(["xdotool", "key", "Escape"])
            t.join(15)
            self.assertEqual(answer, {"ok": True, "value": None})

    def test_the_desktop_portal_chooser_answers_the_folder_chosen(self):
        with Desktop() as d:
            chosen = os.path.join(d.home, "Projects", "demo")
            os.makedirs(chosen)
            portal = subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "file_chooser_portal.py"), chosen,
                                       "cancel", "closed"],
                                      env=d.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            d.procs.append(portal)
            self.assertEqual(portal.stdout.readline().strip(), "ready")
            shell = d.start_with_studio_page()
            answer = invoke(shell, "korvo_pick_folder", {"initialFolder": "relative/path", "workspace": d.home})
            self.assertEqual(answer, {"ok": True, "value": chosen}, stderr_of(shell))
            request = json.loads(portal.stdout.readline().split(" ", 1)[1])
            self.assertEqual((request["current_folder"], request["directory"], request["title"]),
                             (d.home, True, "Choose a project folder"))
            window = d.windows()[0]
            self.assertEqual(request["parent_window"], "x11:%x" % int(window), "owned by the Studio's window")
            # Cancelled (response 1), and closed with Escape or the window's close button (response 2).
            for what in ("cancel", "closed"):
                answer = invoke(shell, "korvo_pick_folder", {"workspace": d.home})
                self.assertEqual(answer, {"ok": True, "value": None}, what)

    def test_with_an_older_portal_the_chooser_opens_in_the_folder_without_the_portal(self):
        """A portal older than version 4 opens on Recent whatever folder it is given, so the shell opens
        a chooser of its own in the folder asked; with GTK_USE_PORTAL=1 the toolkit's native chooser would
        ask that same portal, and the shell's must not."""
        with Desktop() as d:
            start = os.path.join(d.home, "start")
            os.makedirs(os.path.join(start, "inner"))
            portal = subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "file_chooser_portal.py"),
                                       "--version=3", "cancel"],
                                      env=d.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            d.procs.append(portal)
            self.assertEqual(portal.stdout.readline().strip(), "ready")
            shell = d.start_with_studio_page(env={"GTK_USE_PORTAL": "1"})
            answer = {}
            t = threading.Thread(target=lambda: answer.update(
                invoke(shell, "korvo_pick_folder", {"initialFolder": start}) or {}))
            t.start()
            chooser = wait_for(lambda: d.windows("Choose a project folder"), 15)
            self.assertTrue(chooser, "no chooser window; the shell said:\n" + stderr_of(shell))
            d.screenshot("folder-chooser-older-portal.png")
            # A name typed without a folder is taken inside the folder the chooser opened in.
            for keys in (["key", "ctrl+l"], ["type", "--delay", "20", "inner"], ["key", "Return"]):
                d.run(["xdotool", "windowactivate", "--sync", chooser[0], *keys])
            t.join(15)
            self.assertEqual(answer, {"ok": True, "value": os.path.join(start, "inner")})
            portal.terminate()
            self.assertEqual(portal.communicate(timeout=5)[0], "", "the portal was asked")

if __name__ == "__main__":
    unittest.main()
