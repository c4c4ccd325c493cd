"""Start-up of the real program: early exits, single instance, hand-off file, the splash window."""
import glob
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop import KORVO, Desktop, free_port, http_json, screenshot_path, stderr_of, wait_for  # noqa: E402

PROFILE_SENTENCE = "Korvo could not resolve its user profile. Nothing was started.\n"
DATA_SENTENCE = "Korvo could not resolve its data folder. Nothing was started.\n"


def alive(proc, seconds):
    """True when the process is still running after `seconds`."""
    try:
        proc.wait(seconds)
        return False
    except subprocess.TimeoutExpired:
        return True


def actions_delivered(d, port):
    """The words the shell has given the Studio page as actions, one list of arguments a call."""
    return [args for _, args in d.callbacks(port, "korvoDesktopAction")]


class EarlyExits(unittest.TestCase):
    def test_missing_folders_are_reported_before_any_window(self):
        # No display at all: these exits happen before the program touches one.
        base = {"PATH": os.environ["PATH"], "LANG": "C.UTF-8"}
        cases = [
            ("empty profile", {"HOME": "/tmp", "USERPROFILE": ""}, PROFILE_SENTENCE),
            ("no profile, no home", {}, DATA_SENTENCE),
        ]
        for name, env, want in cases:
            with self.subTest(name), Desktop(window_manager=False) as d:
                env = dict(base, XDG_RUNTIME_DIR=d.runtime, **env)
                r = subprocess.run([KORVO], env=env, capture_output=True, text=True, timeout=20)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stderr, want)

    def test_no_display_is_a_build_failure(self):
        with Desktop(window_manager=False) as d:
            env = dict(d.env)
            del env["DISPLAY"]
            r = subprocess.run([KORVO], env=env, capture_output=True, text=True, timeout=20)
            self.assertEqual(r.returncode, 101)
            self.assertIn("error while building the Korvo desktop app", r.stderr)


class SingleInstance(unittest.TestCase):
    def test_second_start_hands_off_its_action_and_exits(self):
        with Desktop() as d:
            first = d.start_with_studio_page()
            started = time.monotonic()
            second = d.start_korvo("--korvo-action=bogus", "--korvo-action= decisions ", port=first.port)
            self.assertEqual(second.wait(15), 0)
            self.assertLess(time.monotonic() - started, 8)
            self.assertIsNone(first.poll(), "the first shell keeps running")
            self.assertEqual(len(d.windows()), 1, "the second start opened no window")
            # The running shell took the word from the hand-off file and gave it to the Studio page.
            self.assertEqual(wait_for(lambda: actions_delivered(d, first.port), 10), [["decisions"]])
            self.assertEqual(handoff_files(d, first.port), [], "a hand-off file is used once")

    def test_overlapping_second_starts_each_hand_over_their_action_in_order(self):
        words = ["new-thread", "decisions"]
        # (what, actions of the starts in the order they start, seconds between starts, whether the running
        # shell is stopped meanwhile, whether the page must get them in that order)
        cases = [
            ("two starts half a second apart while the shell is busy", words, 0.5, True, True),
            ("ten starts a third of a second apart while the shell is busy", words * 5, 0.3, True, True),
            ("ten starts at the same moment", words * 5, 0, False, False),
            # Each start is taken as it signals: one that started first may write its file after the next.
            ("ten starts a tenth of a second apart while the shell runs", words * 5, 0.1, False, False),
        ]
        with Desktop() as d:
            first = d.start_with_studio_page()
            for what, actions, gap, stopped, ordered in cases:
                with self.subTest(what):
                    http_json(first.port, "DELETE", "/test/callbacks")
                    if stopped:
                        first.send_signal(signal.SIGSTOP)
                    try:
                        seconds = []
                        for word in actions:
                            seconds.append(d.start_korvo("--korvo-action=" + word, port=first.port))
                            time.sleep(gap)
                    finally:
                        if stopped:
                            # Busy until every start has left its action (and signalled, just after).
                            left = os.path.join(runtime_folder(d), "app.korvo.desktop.%d.*.action" % first.port)
                            wait_for(lambda: len(glob.glob(left)) == len(actions), 10)
                            time.sleep(0.2)
                            first.send_signal(signal.SIGCONT)
                    for second in seconds:
                        self.assertEqual(second.wait(15), 0)
                    want = [[word] for word in actions]
                    wait_for(lambda: len(actions_delivered(d, first.port)) >= len(actions), 15)
                    time.sleep(0.5)  # nothing more comes
                    got = actions_delivered(d, first.port)
                    self.assertEqual(got if ordered else sorted(got), want if ordered else sorted(want))
                    self.assertEqual(handoff_files(d, first.port), [])
            self.assertIsNone(first.poll())
            self.assertEqual(len(d.windows()), 1)

    def test_first_start_with_an_action_delivers_it_once_the_studio_page_loads(self):
        with Desktop() as d:
            shell = d.start_with_studio_page("--korvo-action=new-thread")
            loaded = time.monotonic()
            self.assertEqual(wait_for(lambda: actions_delivered(d, shell.port), 10), [["new-thread"]])
            self.assertGreater(time.monotonic() - loaded, 1.0, "delivered about 1.5 s after the page loaded")

    def test_killed_holder_leaves_no_stale_lock(self):
        with Desktop() as d:
            first = d.start_korvo()
            self.assertTrue(wait_for(lambda: d.windows(), 15))
            first.send_signal(signal.SIGKILL)
            first.wait(5)
            self.assertTrue(wait_for(lambda: not d.windows(), 5))
            second = d.start_korvo(port=first.port)
            self.assertTrue(wait_for(lambda: d.windows(), 15), "a new shell starts at once")
            self.assertIsNone(second.poll())


class SlowStudio(unittest.TestCase):
    def test_an_action_given_long_before_a_slow_studio_page_shows_is_carried_out(self):
        """The Studio answers only 45 s after it started: an action given while the start-up page shows
        waits for the Studio page, however long that takes, and nothing is said to be dropped."""
        with Desktop() as d:
            shell = d.start_korvo(env={"STUDIO_STANDIN_LISTEN_DELAY_MS": "45000"})
            self.assertTrue(wait_for(lambda: d.windows(), 15), "the start-up page is shown")
            second = d.start_korvo("--korvo-action=decisions", port=shell.port)
            self.assertEqual(second.wait(15), 0)
            given = time.monotonic()
            self.assertTrue(d.wait_for_studio_page(shell.port, 80), stderr_of(shell))
            self.assertGreater(time.monotonic() - given, 30, "the action waited longer than a hand-off file keeps")
            self.assertEqual(wait_for(lambda: actions_delivered(d, shell.port), 10), [["decisions"]])
            self.assertEqual(handoff_files(d, shell.port), [])
            self.assertNotIn("dropped", stderr_of(shell))


class SharedPort(unittest.TestCase):
    """Uses the shared Studio port 4317; ctest runs it alone."""

    def test_developer_shell_runs_beside_the_shared_one(self):
        with Desktop() as d:
            shared = d.start_korvo(port=4317)
            dev = d.start_korvo(port=5001)
            self.assertTrue(wait_for(lambda: len(d.windows()) == 2, 20), "two shells, two windows")
            self.assertIsNone(shared.poll())
            self.assertIsNone(dev.poll())
            # Each shell shows its own Studio.
            for port in (4317, 5001):
                self.assertTrue(d.wait_for_studio_page(port, 20), port)
            # A second developer shell on the same port does give way.
            again = d.start_korvo(port=5001, env={"QRV_FLAG_LOCAL_DESKTOP_SHELL": "1", "QRV_DESKTOP_SHELL_PORT": " 5001 "})
            self.assertEqual(again.wait(15), 0)


def fake_node(d, script):
    """An executable in the desktop's folder that stands where Node.js is looked for, running `script`."""
    path = os.path.join(d.tmp, "fake-node")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + script)
    os.chmod(path, 0o755)
    return path


class MainWindow(unittest.TestCase):
    def test_splash_page_shows_icon_name_and_status(self):
        with Desktop("1280x800") as d:
            # A Node.js candidate that never says its version keeps the shell looking for ten seconds.
            shell = d.start_korvo(env={"QRV_NODE": fake_node(d, "exec sleep 60\n")})
            self.assertTrue(wait_for(lambda: d.windows(), 15))
            png = screenshot_path("splash.png")
            # A developer shell on a port of its own names that port, not the shared one.
            looking = "Looking for the Korvo Studio on 127.0.0.1:%d" % shell.port
            text = d.wait_for_text("splash.png", looking, timeout=20)
            self.assertIn(looking, text)
            self.assertIn("Korvo", text.replace("Korvo Studio", ""))
            # The product icon: a block of its indigo in the middle of the window.
            r = d.run(["convert", png, "-fill", "white", "+opaque", "#5b4bdb", "-fill", "black", "-opaque",
                       "#5b4bdb", "-format", "%[fx:int(mean*w*h)]", "info:"])
            indigo_pixels = 1280 * 800 - float(r.stdout.strip())
            self.assertGreater(indigo_pixels, 2000, "the icon is drawn (72 px square, mostly indigo)")
            self.assertIsNone(shell.poll())

    def test_starting_status_posted_before_the_window_exists_is_shown(self):
        with Desktop("1280x800") as d:
            # A Node.js that gives its version at once but never answers as the Studio: the shell starts
            # it before its window exists, and the start-up page must still say so.
            silent = fake_node(d, 'if [ "$1" = --version ]; then echo v22.15.0; exit 0; fi\nexec sleep 60\n')
            shell = d.start_korvo(env={"QRV_NODE": silent})
            self.assertTrue(wait_for(lambda: d.windows(), 15))
            text = d.wait_for_text("starting.png", "Starting the Korvo Studio", timeout=20)
            self.assertIn("Starting the Korvo Studio", text)
            self.assertIsNone(shell.poll())

    def test_window_is_fitted_to_the_work_area_only_when_too_large(self):
        # Without a window manager the window keeps exactly the size and place the shell gives it.
        cases = [
            ("too large: shrunk and placed at the corner", "1280x800", False, (0, 0, 1280, 800)),
            ("wider only: height shrunk, centred across", "1600x860", False, (80, 0, 1440, 860)),
            ("fits: left at the configured size", "1920x1200", False, (None, None, 1440, 900)),
        ]
        for name, screen, wm, want in cases:
            with self.subTest(name), Desktop(screen, window_manager=wm) as d:
                d.start_korvo()
                self.assertTrue(wait_for(lambda: d.windows(), 15))
                time.sleep(1)
                got = d.geometry(d.windows()[0])
                self.assertEqual(got[2:], want[2:])
                if want[0] is not None:
                    self.assertEqual(got[:2], want[:2])

    def test_closing_the_window_without_a_tray_ends_the_program(self):
        with Desktop() as d:
            shell = d.start_korvo("--started-at-login")
            self.assertTrue(wait_for(lambda: d.windows(), 15), "without a tray a start at login still shows the window")
            self.assertEqual(d.close_shell(shell, timeout=10), 0)


EVENT_SENTENCE = "Korvo could not acquire its single-instance event. Nothing was started. "


def runtime_folder(d):
    return os.path.join(d.runtime, "app.korvo.desktop")


def handoff_path(d, port):
    """The one hand-off file an earlier version wrote for every start; still read."""
    return os.path.join(runtime_folder(d), "app.korvo.desktop.%d.action" % port)


def handoff_files(d, port):
    """The port's hand-off files and their temporary names in the runtime folder."""
    names = "app.korvo.desktop.%d.*" % port
    return sorted(glob.glob(os.path.join(runtime_folder(d), names)) +
                  glob.glob(os.path.join(runtime_folder(d), "." + names)))


class HandOffFaults(unittest.TestCase):
    """What a stuck or crashed start can leave in the runtime folder never stops the next hand-off."""

    def test_a_fifo_at_the_hand_off_name_holds_up_nothing(self):
        with Desktop() as d:
            port = free_port()
            os.makedirs(runtime_folder(d), mode=0o700)
            handoff = handoff_path(d, port)
            # Met when the Studio page loads: it must not freeze the window.
            os.mkfifo(handoff)
            first = d.start_with_studio_page(port=port)
            self.assertTrue(wait_for(lambda: not os.path.lexists(handoff), 10), "the FIFO is cleared at load")
            # Met by the waiter when a second start signals: it must not stop later hand-offs.
            os.mkfifo(handoff)
            self.assertEqual(d.start_korvo(port=port).wait(15), 0)
            self.assertTrue(wait_for(lambda: not os.path.lexists(handoff), 10), "the FIFO is cleared when signalled")
            self.assertEqual(d.start_korvo("--korvo-action=decisions", port=port).wait(15), 0)
            self.assertEqual(wait_for(lambda: actions_delivered(d, port), 10), [["decisions"]])
            self.assertIsNone(first.poll())

    def test_a_stale_temporary_name_and_silent_connections(self):
        with Desktop() as d:
            first = d.start_with_studio_page()
            handoff = handoff_path(d, first.port)

            with self.subTest("a symbolic link beside the hand-off file"):
                # Each start writes under a temporary name of its own: what an earlier one left is no obstacle.
                os.symlink(os.path.join(d.tmp, "gone"), handoff + ".tmp")
                self.assertEqual(d.start_korvo("--korvo-action=decisions", port=first.port).wait(15), 0)
                self.assertEqual(wait_for(lambda: actions_delivered(d, first.port), 10), [["decisions"]])
                self.assertEqual(handoff_files(d, first.port), [handoff + ".tmp"], "no temporary file is left")
            if os.path.lexists(handoff + ".tmp"):
                os.remove(handoff + ".tmp")

            with self.subTest("ten silent connections to the running shell"):
                sock = glob.glob(os.path.join(runtime_folder(d), "local.*.app.korvo.desktop.%d.sock" % first.port))[0]
                silent = []
                try:
                    for _ in range(10):
                        s = socket.socket(socket.AF_UNIX)
                        s.connect(sock)
                        silent.append(s)
                    started = time.monotonic()
                    second = d.start_korvo("--korvo-action=new-thread", port=first.port)
                    delivered = wait_for(lambda: ["new-thread"] in actions_delivered(d, first.port), 30)
                    took = time.monotonic() - started
                    self.assertEqual(second.wait(15), 0)
                    self.assertTrue(delivered)
                    self.assertLess(took, 5, "delivered while the silent connections stay open")
                finally:
                    for s in silent:
                        s.close()
            self.assertIsNone(first.poll())


class RuntimeFolder(unittest.TestCase):
    def test_a_long_runtime_path(self):
        with Desktop() as d:
            # Longer than a Unix socket address can hold once the socket's own name is added.
            runtime = os.path.join(d.runtime, "r" * 80)
            os.mkdir(runtime, 0o700)
            env = {"XDG_RUNTIME_DIR": runtime}
            first = d.start_with_studio_page(env=env)
            second = d.start_korvo("--korvo-action=decisions", port=first.port, env=env)
            self.assertEqual(second.wait(15), 0)
            self.assertEqual(wait_for(lambda: actions_delivered(d, first.port), 10), [["decisions"]])
            self.assertEqual(len(d.windows()), 1)

    def test_a_foreign_folder_in_tmp_is_no_obstacle(self):
        # Without XDG_RUNTIME_DIR the events live in the user's cache folder, which no other user can
        # take first as they could a name in /tmp.
        if os.geteuid() != 0:
            self.skipTest("making a folder of another user needs root")
        taken = "/tmp/app.korvo.desktop-%d" % os.getuid()
        if os.path.lexists(taken):
            self.skipTest(taken + " exists already")
        os.mkdir(taken, 0o700)
        try:
            os.chown(taken, 65534, 65534)
            with Desktop() as d:
                env = {"XDG_RUNTIME_DIR": None}
                first = d.start_with_studio_page(env=env)
                second = d.start_korvo("--korvo-action=decisions", port=first.port, env=env)
                self.assertEqual(second.wait(15), 0)
                self.assertEqual(wait_for(lambda: actions_delivered(d, first.port), 10), [["decisions"]])
                folders = glob.glob(os.path.join(d.home, ".cache", "app.korvo.desktop", "run-*"))
                self.assertEqual(len(folders), 1)
                self.assertEqual(os.stat(folders[0]).st_mode & 0o777, 0o700)
        finally:
            os.rmdir(taken)

    def test_an_unusable_runtime_folder_is_named_with_what_to_do(self):
        def loose(d, folder):
            os.mkdir(folder, 0o700)
            os.chmod(folder, 0o755)

        def link(d, folder):
            os.mkdir(os.path.join(d.tmp, "elsewhere"), 0o700)
            os.symlink(os.path.join(d.tmp, "elsewhere"), folder)

        def foreign(d, folder):
            os.mkdir(folder, 0o700)
            os.chown(folder, 65534, 65534)

        cases = [
            ("open to others", loose, ' is open to other users (mode 0755); make it private with "chmod 700 {}", or remove it.'),
            ("a symbolic link", link, " is a symbolic link, not a folder; remove the link (Korvo makes its own folder there)."),
        ]
        if os.geteuid() == 0:
            cases.append(("another user's", foreign,
                          " belongs to another user (uid 65534); remove it, as that user if need be"
                          " (Korvo makes its own folder there)."))
        for name, make, reason in cases:
            with self.subTest(name), Desktop(window_manager=False) as d:
                folder = runtime_folder(d)
                make(d, folder)
                started = time.monotonic()
                shell = d.start_korvo("--korvo-action=decisions")
                # Nothing is started and nothing is waited for; the exit code says it failed.
                self.assertEqual(shell.wait(15), 1)
                self.assertLess(time.monotonic() - started, 4)
                self.assertEqual(stderr_of(shell), EVENT_SENTENCE + folder + reason.format(folder) + "\n")
                self.assertEqual(d.windows(), [])


if __name__ == "__main__":
    unittest.main()
