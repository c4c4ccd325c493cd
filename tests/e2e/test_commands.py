"""Page commands and window behaviour with the real shell and the stand-in Studio's pages."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop import Desktop, http_json, invoke, opened, run_script, stderr_of, studio_stopped, wait_for  # noqa: E402
from processes import proc_file, tree_rss_kib  # noqa: E402


def desktop_programs_only_in(d, browser):
    """The environment of a desktop whose only program for https addresses is `browser` (None: none at
    all), whatever the machine has installed: the system's data folders are left out, its settings
    schemas kept."""
    empty = os.path.join(d.tmp, "no-system-data")
    os.makedirs(empty, exist_ok=True)
    if browser:
        apps = os.path.join(d.home, ".local", "share", "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "test-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test browser\nExec=%s %%u\n"
                    "MimeType=x-scheme-handler/https;\n" % browser)
        config = os.path.join(d.home, ".config")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n")
    return {"XDG_DATA_DIRS": empty, "GSETTINGS_SCHEMA_DIR": "/usr/share/glib-2.0/schemas"}


class Commands(unittest.TestCase):
    def test_studio_page_calls_and_what_is_refused(self):
        with Desktop() as d:
            shell = d.start_with_studio_page(record_opens=True)
            cases = [
                ("korvo_window_theme", {"theme": "dark"}, {"ok": True, "value": {"backdrop": "none"}}),
                ("korvo_window_theme", {"theme": "Dark"}, {"ok": False, "error": "That isn't a theme."}),
                ("korvo_window_theme", {}, {"ok": False, "error": "invalid args `theme` for command "
                                             "`korvo_window_theme`: command korvo_window_theme missing required key theme"}),
                ("korvo_tray_state", {"asking": -1, "working": 0},
                 {"ok": False, "error": "invalid args `asking` for command `korvo_tray_state`: "
                                        "invalid value: integer `-1`, expected u32"}),
                ("korvo_notify_settings", {}, {"ok": True, "value": True}),
                ("korvo_voice_settings", {"page": "Voices"}, {"ok": True, "value": True}),
                ("korvo_panel_open", {}, {"ok": False, "error": "Command korvo_panel_open not allowed by ACL"}),
                ("korvo_nope", {}, {"ok": False, "error": "Command korvo_nope not allowed by ACL"}),
            ]
            for cmd, args, want in cases:
                with self.subTest(cmd=cmd, args=args):
                    self.assertEqual(invoke(shell, cmd, args), want)
            self.assertEqual(opened(shell), ["ms-settings:notifications", "ms-settings:privacy-microphone"])

    def test_checks_follow_the_address_the_page_moved_to_and_big_bodies_are_refused(self):
        with Desktop() as d:
            shell = d.start_with_studio_page(record_opens=True)
            run_script(shell, "history.pushState({}, '', '/tasks/7'); location.pathname")
            self.assertEqual(invoke(shell, "korvo_notify_settings"),
                             {"ok": False, "error": "Only the Korvo Studio page can post notifications."})
            run_script(shell, "history.pushState({}, '', '/?back=1'); location.pathname")
            self.assertEqual(invoke(shell, "korvo_notify_settings"), {"ok": True, "value": True})
            self.assertEqual(opened(shell), ["ms-settings:notifications"])
            big = run_script(shell, "window.__korvoInvoke('korvo_window_theme', {theme: 'x'.repeat(1 << 20)})"
                                    ".then(v => 'served', e => String(e))")
            self.assertEqual(big, {"ok": True, "value": "invalid args for command `korvo_window_theme`: "
                                                        "the arguments are larger than 1 MiB"})

    def test_a_frame_of_another_origin_cannot_call(self):
        with Desktop() as d:
            shell = d.start_with_studio_page(record_opens=True)
            # A frame with an opaque origin posts straight to the shell's command address.
            probe = ("<script>fetch('korvo://localhost/ipc/korvo_notify_settings',{method:'POST',body:'{}'})"
                     ".then(r=>parent.postMessage('answered '+r.status,'*'),()=>parent.postMessage('no answer','*'))"
                     "</script>")
            r = run_script(shell, """new Promise(done => {
                addEventListener('message', e => done(String(e.data)), {once: true});
                const f = document.createElement('iframe');
                f.src = 'data:text/html,' + encodeURIComponent(%r);
                document.body.appendChild(f);
            })""" % probe)
            self.assertEqual(r, {"ok": True, "value": "no answer"})
            time.sleep(0.5)
            self.assertEqual(opened(shell), [], "the frame's call did not run")

    def test_links_and_new_windows_follow_the_link_policy(self):
        with Desktop() as d:
            shell = d.start_with_studio_page(record_opens=True)
            page_url = d.studio_state(shell.port)["main"]["url"]
            # A frame of the page is the page's business: its outside address is not opened anywhere.
            run_script(shell, "const f = document.createElement('iframe'); f.src = 'https://example.net/embed'; "
                              "document.body.appendChild(f); true")
            time.sleep(2)
            self.assertEqual(opened(shell), [])
            # An outside link opens in the browser, not in the window.
            run_script(shell, "location.href = 'https://example.com/docs?x=1'; true")
            self.assertTrue(wait_for(lambda: opened(shell) == ["https://example.com/docs?x=1"], 10), opened(shell))
            time.sleep(1)
            self.assertEqual(d.studio_state(shell.port)["main"]["url"], page_url)
            # A new window for a foreign site goes to the browser too, and makes no window.
            run_script(shell, "window.open('https://example.org/'); true")
            self.assertTrue(wait_for(lambda: "https://example.org/" in opened(shell), 10))
            self.assertEqual(len(d.windows()), 1)
            # A new window for the Studio gives a popup window of the shell, which may call nothing.
            run_script(shell, "window.open('http://127.0.0.1:%d/', '_blank', 'width=700,height=500'); true" % shell.port)
            self.assertTrue(wait_for(lambda: len(d.windows()) == 2, 15), "a popup window opened")
            self.assertIsNotNone(d.window_with_role("popup-1"), "the first popup is labelled popup-1")
            # The stand-in now sends page jobs to the newest page at "/", the popup.
            self.assertTrue(wait_for(lambda: invoke(shell, "korvo_window_theme", {"theme": "light"}) ==
                                     {"ok": False, "error": "Command korvo_window_theme not allowed by ACL"}, 10))

    def test_account_page_that_the_desktop_cannot_open_shows_a_warning(self):
        with Desktop() as d:
            # No open log: the shell really tries the desktop portal, which is absent, then the desktop's
            # default handler, of which this desktop has none.
            shell = d.start_with_studio_page(env=desktop_programs_only_in(d, None))
            run_script(shell, "location.href = 'https://sso.korvo.app/desktop/open-studio?ticket=1'; true")
            self.assertTrue(wait_for(lambda: d.windows("Korvo account"), 15), "the warning box is shown")

    def test_account_page_opens_with_the_default_handler_where_no_portal_runs(self):
        with Desktop() as d:
            handled = os.path.join(d.tmp, "handled.txt")
            browser = os.path.join(d.tmp, "browser.sh")
            with open(browser, "w") as f:
                f.write('#!/bin/sh\nprintf "%%s\\n%%s\\n%%s\\n%%s\\n" "$1" "GDK_GL=${GDK_GL-unset}" '
                        '"WEBKIT_DISABLE_DMABUF_RENDERER=${WEBKIT_DISABLE_DMABUF_RENDERER-unset}" '
                        '"WEBKIT_WEB_RENDER_DEVICE_FILE=${WEBKIT_WEB_RENDER_DEVICE_FILE-unset}" >> "%s"\n' % handled)
            os.chmod(browser, 0o755)
            # The user set one of the settings the shell makes for its own toolkit: that one reaches the
            # programs the shell starts, the other does not.
            env = dict(desktop_programs_only_in(d, browser), WEBKIT_DISABLE_DMABUF_RENDERER="1")
            shell = d.start_with_studio_page(env=env)
            page = "https://sso.korvo.app/oauth/authorize?client=desktop"
            run_script(shell, "location.href = '%s'; true" % page)
            self.assertTrue(wait_for(lambda: os.path.exists(handled), 15), "the default handler was not started")
            time.sleep(0.5)
            with open(handled) as f:
                self.assertEqual(f.read(), page + "\nGDK_GL=unset\nWEBKIT_DISABLE_DMABUF_RENDERER=1\n"
                                 "WEBKIT_WEB_RENDER_DEVICE_FILE=unset\n")
            studio = [p for p in os.listdir("/proc") if p.isdigit() and proc_file(p, "comm") == "korvo-node\n"
                      and "--port\0%d\0" % shell.port in (proc_file(p, "cmdline") or "")]
            self.assertEqual(len(studio), 1, "the shell's Studio")
            studio_env = (proc_file(studio[0], "environ") or "").split("\0")
            self.assertNotIn("GDK_GL=disable", studio_env)
            self.assertEqual([v for v in studio_env if v.startswith("WEBKIT_WEB_RENDER_DEVICE_FILE=")], [])
            self.assertIn("WEBKIT_DISABLE_DMABUF_RENDERER=1", studio_env)
            time.sleep(1)
            self.assertEqual(d.windows("Korvo account"), [], "no warning when the page opened")

    def test_focus_and_hiding_reach_the_page(self):
        with Desktop() as d:
            shell = d.start_with_studio_page()
            window = d.window_with_role("main")

            def flags():
                return d.callbacks(shell.port, "korvoDesktopHidden", "korvoDesktopFocused")

            def active():
                return d.run(["xdotool", "getactivewindow"]).stdout.strip() == window
            # Minimise only once the window has the focus, so that losing it is what the page hears.
            d.run(["xdotool", "windowactivate", "--sync", window])
            self.assertTrue(wait_for(active, 10), "the main window has the focus")
            http_json(shell.port, "DELETE", "/test/callbacks")
            d.run(["xdotool", "windowminimize", window])
            self.assertTrue(wait_for(lambda: ("korvoDesktopHidden", [True]) in flags(), 10), flags())
            self.assertTrue(wait_for(lambda: ("korvoDesktopFocused", [False]) in flags(), 10), flags())
            http_json(shell.port, "DELETE", "/test/callbacks")
            d.run(["xdotool", "windowactivate", window])
            self.assertTrue(wait_for(lambda: ("korvoDesktopHidden", [False]) in flags(), 10), flags())
            self.assertTrue(wait_for(lambda: ("korvoDesktopFocused", [True]) in flags(), 10), flags())

    def test_popups_stay_within_the_cap_and_close_with_their_page(self):
        with Desktop() as d:
            shell = d.start_with_studio_page()
            open_many = ("window.__pops = []; for (let i = 0; i < 20; i++) "
                         "window.__pops.push(window.open('http://127.0.0.1:%d/popup/' + i)); "
                         "window.__pops.filter(w => w !== null).length" % shell.port)
            close_all = "window.__pops.forEach(w => w && w.close()); true"
            after_close = []
            for _ in range(3):
                self.assertEqual(run_script(shell, open_many), {"ok": True, "value": 8}, "eight popups at most")
                self.assertTrue(wait_for(lambda: len(d.windows()) == 9, 15), d.windows())
                run_script(shell, close_all)
                self.assertTrue(wait_for(lambda: len(d.windows()) == 1, 15), "a page closes the windows it opened")
                time.sleep(1)
                after_close.append(tree_rss_kib(shell.pid))
            # The popups share the Studio page's web process, which keeps and reuses what they used: two
            # more rounds grow it by well under what one round of popups in processes of their own takes
            # (the margin is wide because its collector runs on its own schedule, later under load).
            self.assertLess(after_close[2] - after_close[0], 250 * 1024, after_close)

    def test_closing_the_main_window_ends_the_shell_even_with_a_popup_open(self):
        with Desktop() as d:
            shell = d.start_with_studio_page()
            run_script(shell, "window.open('http://127.0.0.1:%d/'); true" % shell.port)
            self.assertTrue(wait_for(lambda: len(d.windows()) == 2, 15))
            main = d.window_with_role("main")
            d.run(["xdotool", "windowactivate", "--sync", main])
            self.assertEqual(d.close_shell(shell, main), 0)
            self.assertTrue(studio_stopped(shell.port, 8), "the Studio stopped with the shell")

    def test_commands_in_flight_when_the_window_closes(self):
        # The page sends a burst of calls of a command that runs on the task pool and needs the window,
        # and the window closes at once: many calls are still in flight when the loop ends. The Studio
        # ignores the end of its input, so the shell then spends seconds stopping it while those calls
        # finish; their replies are dropped, never handed to the toolkit, and the shell ends cleanly.
        with Desktop() as d:
            shell = d.start_with_studio_page(env={"STUDIO_STANDIN_MODE": "ignore-eof"})
            burst = ("for (let i = 0; i < 3000; i++) "
                     "window.__korvoInvoke('korvo_window_theme', {theme: 'light'}).catch(() => {}); true")
            self.assertEqual(run_script(shell, burst), {"ok": True, "value": True})
            self.assertEqual(d.close_shell(shell, timeout=30), 0, stderr_of(shell))
            self.assertTrue(studio_stopped(shell.port, 8), "the Studio stopped with the shell")
            for sign in ("CRITICAL", "Segmentation", "Aborted", "terminate called", "Sanitizer"):
                self.assertNotIn(sign, stderr_of(shell))


if __name__ == "__main__":
    unittest.main()
