"""The tray icon, its menu, start at login and the quick-task panel, on desktops with and without a tray."""
import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop import Desktop, free_port, http_json, invoke, run_script, stderr_of, studio_stopped, wait_for  # noqa: E402
from processes import studio_pid  # noqa: E402
from servers import CountingServer  # noqa: E402

NO_TRAY = "Korvo: no tray icon ("
TRAY_CAME = "Korvo: a tray has come and holds the icon now; closing the window hides it.\n"
TRAY_GONE = "Korvo: the tray holding the icon has gone; closing the window will quit.\n"
# How long a closed window may take to hide: the shell first proves the Studio and asks whether it records a
# meeting, and on a busy machine each exchange may take up to its own time-out (5 s, then 2 s).
HIDE_WITHIN = 15
AUTOSTART = os.path.join(".config", "autostart", "app.korvo.desktop.desktop")
SNI = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def panel_shown_count(d, shell):
    return len([c for c in (d.studio_state(shell.port) or {}).get("callbacks", [])
                if c["name"] == "korvoPanelShown"])


def panel_at(d):
    """(x, y) of the shown panel window on the screen, or None while it is not shown."""
    shown = d.windows("Korvo panel")
    return d.geometry(shown[0])[:2] if shown else None


def placed_at(d, want, timeout=5):
    """The panel's place once it is `want`, else the last place seen after `timeout` seconds."""
    wait_for(lambda: panel_at(d) == want, timeout)
    return panel_at(d)


# The program's own path may lie in a temporary folder (a build under /tmp), where start at login is
# refused; an AppImage's path, which the shell writes in its place, does not.
APPIMAGE = {"APPIMAGE": "/opt/korvo/Korvo.AppImage"}


def panel_visible(d):
    return bool(d.windows("Korvo panel"))


class XEmbedTray(unittest.TestCase):
    """A desktop with a system tray (trayer): the icon, its clicks and its menu."""

    def test_left_click_toggles_the_panel_beside_the_icon(self):
        with Desktop() as d:
            d.start_trayer()
            shell = d.start_with_studio_page()
            self.assertNotIn(NO_TRAY, stderr_of(shell))
            x, y = d.tray_icon_centre()
            d.click(x, y)
            self.assertTrue(wait_for(lambda: panel_shown_count(d, shell) == 1, 20), stderr_of(shell))
            self.assertTrue(wait_for(lambda: panel_visible(d), 5))
            # The tray is at the top: the panel opens 8 px below the icon, kept 8 px inside the screen (the
            # icon fills the tray's height and sits where the tray widened for it, give or take a pixel).
            tx, ty, tw, th = d.trayer_window()
            px, py, pw, ph = d.geometry(d.windows("Korvo panel")[0])
            self.assertEqual((pw, ph), (360, 580))
            self.assertLessEqual(abs(px - min(x - 180, 1280 - 368)), 2, (px, x))
            self.assertLessEqual(abs(py - (ty + th + 8)), 2, (py, ty, th))
            # What a person sees: the panel's page painted beside the icon.
            self.assertIn("Quick tasks", d.wait_for_text("panel-beside-tray-icon.png", "Quick tasks"))

            d.click(x, y)
            self.assertTrue(wait_for(lambda: not panel_visible(d), 5), "a second click hides the panel")
            time.sleep(0.5)
            d.click(x, y)
            self.assertTrue(wait_for(lambda: panel_shown_count(d, shell) == 2, 10), "and a third shows it again")

    def test_right_click_menu_turns_start_at_login_on_and_off(self):
        with Desktop() as d:
            d.start_trayer()
            shell = d.start_with_studio_page(env=APPIMAGE)
            entry = os.path.join(d.home, AUTOSTART)
            x, y = d.tray_icon_centre()
            for want in (True, False):
                d.run(["xdotool", "mousemove", str(x), str(y), "click", "3"])
                text = d.wait_for_text("tray-menu.png", "Start Korvo when I log in", "Quit Korvo")
                self.assertIn("Reload Studio", text)
                # The fifth entry, with the keyboard the open menu holds.
                d.run(["xdotool", "key", "Down", "Down", "Down", "Down", "Down", "Return"])
                self.assertTrue(wait_for(lambda: os.path.exists(entry) == want, 10), "entry present: %s" % want)
                if want:
                    with open(entry) as f:
                        self.assertIn('Exec="/opt/korvo/Korvo.AppImage" --started-at-login', f.read())
            self.assertEqual(panel_shown_count(d, shell), 0, "the menu never toggles the panel")

    def test_with_a_tray_a_start_at_login_hides_the_window_and_closing_hides_it(self):
        with Desktop() as d:
            d.start_trayer()
            shell = d.start_korvo("--started-at-login")
            self.assertTrue(d.wait_for_studio_page(shell.port, 30), stderr_of(shell))
            self.assertEqual(d.windows(), [], "hidden at a start at login")

            other = d.start_with_studio_page()
            window = d.windows()[0]
            self.assertIsNone(d.close_shell(other, window, timeout=3), "closing hides the window")
            self.assertTrue(wait_for(lambda: not d.windows(), HIDE_WITHIN))
            self.assertTrue(wait_for(lambda: d.callbacks(other.port, "korvoDesktopHidden")[-1:] == [
                ("korvoDesktopHidden", [True])], 5), "the page is told it is hidden")
            self.assertIsNone(other.poll())


class StatusNotifierTray(unittest.TestCase):
    """A desktop whose panel shows StatusNotifierItems: the item over D-Bus."""

    def start(self, d, env=None):
        watcher = d.start_sni_watcher()
        shell = d.start_with_studio_page(env={**APPIMAGE, **(env or {})})
        self.assertTrue(wait_for(lambda: watcher.items, 10), stderr_of(shell))
        self.assertNotIn(NO_TRAY, stderr_of(shell))
        return shell, watcher.items[0]

    def prop(self, d, item, name):
        return d.gdbus("call", "--session", "--dest", item[0], "--object-path", item[1], "--method",
                       "org.freedesktop.DBus.Properties.Get", SNI, name)

    def test_tooltip_follows_the_page_and_the_recording(self):
        with Desktop() as d:
            shell, item = self.start(d)
            self.assertIn("'Korvo'", self.prop(d, item, "ToolTip"))
            self.assertEqual(invoke(shell, "korvo_tray_state", {"asking": 1, "working": 2}), {"ok": True, "value": None})
            self.assertTrue(wait_for(lambda: "Korvo · 2 working · 1 asking" in self.prop(d, item, "ToolTip"), 5))
            self.assertEqual(invoke(shell, "korvo_tray_state", {"asking": 1000, "working": 0}),
                             {"ok": True, "value": None})
            self.assertTrue(wait_for(lambda: "Korvo · 999 asking" in self.prop(d, item, "ToolTip"), 5))

            # Another page of the Studio in the main window is refused and changes nothing.
            run_script(shell, "history.pushState({}, '', '/x'); 1")
            self.assertEqual(invoke(shell, "korvo_tray_state", {"asking": 0, "working": 0}),
                             {"ok": False, "error": "Only the Korvo Studio page can set this."})
            run_script(shell, "history.pushState({}, '', '/'); 1")
            self.assertIn("Korvo · 999 asking", self.prop(d, item, "ToolTip"))

            http_json(shell.port, "POST", "/test/recording", {"recording": True, "inStudio": False})
            self.assertTrue(wait_for(lambda: "Korvo: recording a meeting" in self.prop(d, item, "ToolTip"), 12))
            self.assertIn("Recording", self.prop(d, item, "Title"))
            http_json(shell.port, "POST", "/test/recording", {"recording": False, "inStudio": False})
            self.assertTrue(wait_for(lambda: "Korvo · 999 asking" in self.prop(d, item, "ToolTip"), 12))

    def test_a_program_on_the_port_that_fails_the_proof_is_not_asked_whether_it_records(self):
        with Desktop() as d:
            shell, item = self.start(d)
            os.kill(studio_pid(shell), signal.SIGKILL)
            self.assertTrue(wait_for(lambda: studio_stopped(shell.port, 1), 10))
            live = "/api/meetings/capture/live"
            with CountingServer(shell.port, replies={live: {"recording": True, "inStudio": True}}) as imposter:
                # Two polls of the recording watcher: each asked it to prove itself, and it could not.
                self.assertTrue(wait_for(lambda: len([p for p in imposter.paths if p.startswith("/api/identity?")]) >= 2,
                                         15), imposter.paths)
                self.assertNotIn(live, imposter.paths)
                self.assertNotIn("recording", self.prop(d, item, "ToolTip"))
                main = d.window_with_role("main")
                self.assertIsNone(d.close_shell(shell, main, timeout=3), "with a tray, closing hides the window")
                self.assertTrue(wait_for(lambda: not d.window_with_role("main"), HIDE_WITHIN),
                                "the window was kept open")
                self.assertNotIn(live, imposter.paths)

    def test_activate_toggles_the_panel_at_the_pointer_and_the_menu_works(self):
        with Desktop() as d:
            # The update feed's origin is a local port where nothing listens: a check fails at once.
            shell, item = self.start(d, {"KORVO_TEST_DOWNLOAD_ORIGIN": "https://127.0.0.1:%d" % free_port()})
            d.run(["xdotool", "mousemove", "600", "100"])
            call = ["call", "--session", "--dest", item[0], "--object-path", item[1]]
            d.gdbus(*call, "--method", SNI + ".Activate", "600", "100")
            self.assertTrue(wait_for(lambda: panel_shown_count(d, shell) == 1, 20), stderr_of(shell))
            self.assertEqual(placed_at(d, (420, 108)), (420, 108), "centred under the point, 8 px below it")
            self.assertEqual(invoke(shell, "korvo_tray_state", {"asking": 1, "working": 0}, page="panel"),
                             {"ok": False, "error": "Command korvo_tray_state not allowed by ACL"})
            d.gdbus(*call, "--method", SNI + ".Activate", "600", "100")
            self.assertTrue(wait_for(lambda: not panel_visible(d), 5))

            menu = re.search(r"'(/[^']*)'", self.prop(d, item, "Menu")).group(1)
            layout = d.gdbus("call", "--session", "--dest", item[0], "--object-path", menu, "--method",
                             MENU + ".GetLayout", "--", "0", "-1", "@as []")
            found = re.search(r"\((\d+), \{[^}]*'label': <'Start Korvo when I log in'>", layout)
            self.assertIsNotNone(found, layout)
            entry = os.path.join(d.home, AUTOSTART)
            for want in (True, False):
                d.gdbus("call", "--session", "--dest", item[0], "--object-path", menu, "--method", MENU + ".Event",
                        found.group(1), "clicked", "<0>", "0")
                self.assertTrue(wait_for(lambda: os.path.exists(entry) == want, 10), "entry present: %s" % want)

            # "Check for updates" asks for a check as the person's own: its failure carries a note for the page.
            found = re.search(r"\((\d+), \{[^}]*'label': <'Check for updates'>", layout)
            self.assertIsNotNone(found, layout)
            d.gdbus("call", "--session", "--dest", item[0], "--object-path", menu, "--method", MENU + ".Event",
                    found.group(1), "clicked", "<0>", "0")
            self.assertTrue(wait_for(lambda: invoke(shell, "korvo_update_state")["value"]["note"] ==
                                     "Korvo couldn't check for updates just now. Try again later.", 20),
                            stderr_of(shell))
            self.assertIn("Korvo: update check: ", stderr_of(shell))

    def test_every_open_is_placed_by_the_point_the_host_gave_last(self):
        with Desktop() as d:
            shell, item = self.start(d)
            call = ["call", "--session", "--dest", item[0], "--object-path", item[1]]
            menu = re.search(r"'(/[^']*)'", self.prop(d, item, "Menu")).group(1)
            layout = d.gdbus("call", "--session", "--dest", item[0], "--object-path", menu, "--method",
                             MENU + ".GetLayout", "--", "0", "-1", "@as []")
            panel_item = re.search(r"\((\d+), \{[^}]*'label': <'Show the panel'>", layout).group(1)
            d.run(["xdotool", "mousemove", "600", "100"])
            d.gdbus(*call, "--method", SNI + ".Activate", "600", "100")
            self.assertTrue(wait_for(lambda: panel_shown_count(d, shell) == 1, 20), stderr_of(shell))
            # The pointer moves on; the icon stays where the host said it was clicked.
            d.run(["xdotool", "mousemove", "100", "700"])
            opens = (
                ("the quick task", lambda: d.start_korvo("--korvo-action=quick", port=shell.port)),
                ("the menu's Show the panel", lambda: d.gdbus("call", "--session", "--dest", item[0], "--object-path",
                                                              menu, "--method", MENU + ".Event", panel_item,
                                                              "clicked", "<0>", "0")),
            )
            for n, (name, open_panel) in enumerate(opens, start=2):
                self.assertEqual(invoke(shell, "korvo_panel_hide", page="panel"), {"ok": True, "value": None})
                self.assertTrue(wait_for(lambda: not panel_visible(d), 5))
                time.sleep(0.4)
                open_panel()
                self.assertTrue(wait_for(lambda: panel_shown_count(d, shell) == n, 20), name)
                self.assertEqual(placed_at(d, (420, 108)), (420, 108), name)
            # Until the host gives another point.
            self.assertEqual(invoke(shell, "korvo_panel_hide", page="panel"), {"ok": True, "value": None})
            time.sleep(0.4)
            d.gdbus(*call, "--method", SNI + ".Activate", "300", "700")
            self.assertTrue(wait_for(lambda: panel_shown_count(d, shell) == 4, 20))
            self.assertEqual(placed_at(d, (120, 112)), (120, 112), "centred over the new point, 8 px above it")

    def test_a_watcher_that_refuses_the_icon_leaves_no_tray(self):
        with Desktop() as d:
            d.start_sni_watcher(refuse=True)
            shell = d.start_with_studio_page()
            self.assertTrue(wait_for(lambda: "could not be registered" in stderr_of(shell), 10), stderr_of(shell))
            self.assertEqual(d.close_shell(shell), 0,
                             "with no icon to bring it back, closing the window ends the shell")

    def test_menu_entries_reach_their_actions(self):
        with Desktop() as d:
            shell, item = self.start(d)
            menu = re.search(r"'(/[^']*)'", self.prop(d, item, "Menu")).group(1)
            layout = d.gdbus("call", "--session", "--dest", item[0], "--object-path", menu, "--method",
                             MENU + ".GetLayout", "--", "0", "-1", "@as []")
            main = d.window_with_role("main")
            first_page = d.main_page(shell.port)["url"]

            def hide_main():
                self.assertIsNone(d.close_shell(shell, main, timeout=3), "with a tray, closing hides the window")
                self.assertTrue(wait_for(lambda: not d.window_with_role("main"), HIDE_WITHIN))

            def reloaded():
                page = d.main_page(shell.port)
                return page.get("loaded") and page.get("url") != first_page and page.get("launchTokenValid")

            cases = [
                ("Open Korvo", hide_main, lambda: d.window_with_role("main")),
                ("Pair your phone", hide_main, lambda: d.window_with_role("main") and
                 d.callbacks(shell.port, "korvoPairPhone") == [("korvoPairPhone", [])]),
                ("Show the panel", None, lambda: panel_visible(d) and panel_shown_count(d, shell) == 1),
                ("Reload Studio", None, reloaded),
                ("Quit Korvo", None, lambda: shell.poll() == 0),
            ]
            for label, before, done in cases:
                with self.subTest(label):
                    if before:
                        before()
                    found = re.search(r"\((\d+), \{[^}]*'label': <'%s'>" % re.escape(label), layout)
                    self.assertIsNotNone(found, layout)
                    d.gdbus("call", "--session", "--dest", item[0], "--object-path", menu, "--method",
                            MENU + ".Event", found.group(1), "clicked", "<0>", "0")
                    self.assertTrue(wait_for(done, 20), stderr_of(shell))
            self.assertTrue(studio_stopped(shell.port, 8), "quitting stopped the Studio")

    def test_attention_sets_the_dot_the_badge_and_the_launcher_count(self):
        with Desktop() as d:
            listener = d.start_signal_listener("com.canonical.Unity.LauncherEntry", "Update")
            shell, item = self.start(d)
            main = d.window_with_role("main")

            def icon():
                return self.prop(d, item, "IconPixmap")

            def window_icon():
                return d.run(["xprop", "-id", main, "-notype", "_NET_WM_ICON"]).stdout

            plain_icon, plain_window = icon(), window_icon()
            cases = [
                # asking, working, the icon has its dot, the window its badge, the launcher count sent
                (2, 1, True, True, "<int64 2>, 'count-visible': <true>"),
                (0, 3, False, False, "'count-visible': <false>"),
                (1500, 0, True, True, "<int64 999>, 'count-visible': <true>"),
            ]
            for asking, working, dot, badge, count in cases:
                with self.subTest(asking=asking, working=working):
                    self.assertEqual(invoke(shell, "korvo_tray_state", {"asking": asking, "working": working}),
                                     {"ok": True, "value": None})
                    self.assertTrue(wait_for(lambda: (icon() != plain_icon) == dot, 5), "the icon's dot")
                    self.assertTrue(wait_for(lambda: (window_icon() != plain_window) == badge, 5), "the badge")
                    self.assertTrue(wait_for(lambda: listener.seen and count in listener.seen[-1], 5),
                                    listener.seen[-1:])
                    self.assertIn("'application://app.korvo.desktop.desktop'", listener.seen[-1])


class LateTray(unittest.TestCase):
    """A tray that starts after the shell (a panel started after the programs started at login)."""

    def test_the_icon_goes_to_a_tray_that_comes_later_and_closing_follows_the_tray(self):
        """Closing hides the window once a tray holds the icon, and quits again once that tray has gone;
        standard error says each change once."""
        def xembed(d):
            tray = d.start_trayer()
            d.tray_icon_centre()  # the tray widens around the icon it took in
            return tray

        def sni(d):
            watcher = d.start_sni_watcher()
            self.assertTrue(wait_for(lambda: watcher.items, 10), "the item did not register with the watcher")
            return watcher

        for name, start_tray in (("XEmbed", xembed), ("StatusNotifierItem", sni)):
            with self.subTest(name), Desktop() as d:
                shell = d.start_with_studio_page()
                self.assertIn(NO_TRAY, stderr_of(shell))
                time.sleep(3)
                self.assertNotIn(TRAY_CAME, stderr_of(shell))
                tray = start_tray(d)
                # Standard error no longer ends with closing quitting.
                self.assertTrue(wait_for(lambda: TRAY_CAME in stderr_of(shell), 5), stderr_of(shell))
                self.assertGreater(stderr_of(shell).index(TRAY_CAME), stderr_of(shell).index(NO_TRAY))
                window = d.windows()[0]
                self.assertIsNone(d.close_shell(shell, window, timeout=3), "closing hides the window")
                self.assertTrue(wait_for(lambda: not d.windows(), HIDE_WITHIN))
                self.assertIsNone(shell.poll())
                tray.terminate()
                tray.wait(5)
                self.assertTrue(wait_for(lambda: TRAY_GONE in stderr_of(shell), 5), stderr_of(shell))
                self.assertEqual(d.start_korvo(port=shell.port).wait(15), 0)  # brings the window back
                self.assertTrue(wait_for(lambda: d.windows(), 10))
                self.assertEqual(d.close_shell(shell, d.windows()[0]), 0, "closing quits again")
                err = stderr_of(shell)
                self.assertEqual((err.count(TRAY_CAME), err.count(TRAY_GONE)), (1, 1), err)
                self.assertGreater(err.index(TRAY_GONE), err.index(TRAY_CAME))


class Panel(unittest.TestCase):
    """The panel page's commands and where its navigations go."""

    def test_panel_commands_and_navigation(self):
        with Desktop() as d:
            shell = d.start_with_studio_page()
            d.run(["xdotool", "mousemove", "100", "100"])
            d.start_korvo("--korvo-action=quick", port=shell.port)
            self.assertTrue(wait_for(lambda: panel_shown_count(d, shell) == 1, 20), stderr_of(shell))
            self.assertEqual(placed_at(d, (912, 212)), (912, 212), "no tray: the lower right corner")
            self.assertNotIn("korvo-panel:", stderr_of(shell), "an open is not news for standard error")
            d.start_korvo("--korvo-action=quick", port=shell.port)
            time.sleep(1.5)
            self.assertTrue(panel_visible(d) and panel_shown_count(d, shell) == 1, "a showing panel stays as it is")
            self.assertEqual(invoke(shell, "korvo_panel_hide", page="main"),
                             {"ok": False, "error": "Command korvo_panel_hide not allowed by ACL"})
            self.assertEqual(invoke(shell, "korvo_panel_open", {"taskId": "t-42"}, page="panel"),
                             {"ok": True, "value": None})
            self.assertTrue(wait_for(lambda: not panel_visible(d), 5))
            self.assertTrue(wait_for(lambda: d.callbacks(shell.port, "korvoOpenTask") == [("korvoOpenTask", ["t-42"])],
                                     5))
            # A blank makes the id invalid: the main window shows, the page is not asked to open it.
            time.sleep(0.4)
            d.start_korvo("--korvo-action=quick", port=shell.port)
            self.assertTrue(wait_for(lambda: panel_shown_count(d, shell) == 2, 20))
            self.assertEqual(invoke(shell, "korvo_panel_open", {"taskId": "a b"}, page="panel"),
                             {"ok": True, "value": None})
            time.sleep(0.5)
            self.assertEqual(len(d.callbacks(shell.port, "korvoOpenTask")), 1)

            time.sleep(0.4)
            d.start_korvo("--korvo-action=quick", port=shell.port)
            self.assertTrue(wait_for(lambda: panel_shown_count(d, shell) == 3, 20))
            run_script(shell, "location.href = '/'; true", page="panel")
            self.assertTrue(wait_for(lambda: not panel_visible(d), 5), "the Studio's root page goes to the main window")
            self.assertEqual(len(d.run(["xdotool", "search", "--name", "^Korvo panel$"]).stdout.split()), 1,
                             "one panel window, kept hidden")

    def test_the_panel_hides_when_it_loses_the_focus_and_when_its_page_asks(self):
        with Desktop() as d:
            shell = d.start_with_studio_page()
            main = d.window_with_role("main")
            cases = [
                ("its page asks", lambda: self.assertEqual(invoke(shell, "korvo_panel_hide", page="panel"),
                                                           {"ok": True, "value": None})),
                ("another window takes the focus", lambda: d.run(["xdotool", "windowactivate", main])),
            ]
            for shown, (what, hide) in enumerate(cases, 1):
                with self.subTest(what):
                    time.sleep(0.4)
                    d.start_korvo("--korvo-action=quick", port=shell.port)
                    self.assertTrue(wait_for(lambda: panel_shown_count(d, shell) == shown, 20), stderr_of(shell))
                    panel = d.windows("Korvo panel")[0]
                    self.assertTrue(wait_for(lambda: d.run(["xdotool", "getactivewindow"]).stdout.strip() == panel,
                                             5), "the panel has the focus")
                    hide()
                    self.assertTrue(wait_for(lambda: not panel_visible(d), 5), what)
            self.assertIsNone(shell.poll())


if __name__ == "__main__":
    unittest.main()
