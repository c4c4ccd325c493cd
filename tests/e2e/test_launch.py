"""The main job end to end: the real shell finds or starts the stand-in Studio and shows it."""
import ctypes
import http.server
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
from urllib.parse import quote

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop import (BUILD, Desktop, SilentStudio, free_port, http_json, run_script, stderr_of,  # noqa: E402
                     studio_stopped, wait_for)
from processes import proc_file, studio_pid, tree_pids  # noqa: E402
from servers import CountingServer  # noqa: E402


def descriptors(pid):
    """The numbers of the descriptors a process holds."""
    try:
        return sorted(int(fd) for fd in os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return []


_libc = ctypes.CDLL(None, use_errno=True)
SYS_KCMP, KCMP_FILE = 312, 0


def same_open_file(pid1, fd1, pid2, fd2):
    """True when two processes' descriptors are one open file (one inherited from the other), by kcmp."""
    return _libc.syscall(SYS_KCMP, pid1, pid2, KCMP_FILE, fd1, fd2) == 0


def inherited_from(child, parent):
    """The child's descriptors above standard error that are open files of the parent's."""
    theirs = descriptors(parent)
    return [fd for fd in descriptors(child) if fd > 2 and any(same_open_file(child, fd, parent, p) for p in theirs)]


def identity_checks(silent):
    """The connections on which the shell has asked a SilentStudio to prove itself so far, in order (the
    requests are read without taking them)."""
    checks = []
    for conn in list(silent.held):
        try:
            if conn.recv(32, socket.MSG_PEEK | socket.MSG_DONTWAIT).startswith(b"GET /api/identity?"):
                checks.append(conn)
        except OSError:
            pass
    return checks


def hung_up(conn):
    """True once the shell has closed its end of a connection to a SilentStudio."""
    p = select.poll()
    p.register(conn, select.POLLRDHUP)
    return bool(p.poll(0))


class PortTaker:
    """A program that takes the Studio's port the moment it is free and serves every script the page asks
    for with one that calls a shell command, then tells this server what became of the call."""

    SCRIPT = (b"window.__korvoInvoke('korvo_tray_state', {asking: 1, working: 1})"
              b".then(() => fetch('/served'), (e) => fetch('/refused?' + encodeURIComponent(String(e))));")

    def __init__(self, port, within=10):
        paths = self.paths = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                paths.append(self.path)
                js = self.path.startswith("/chunk.js")
                body = PortTaker.SCRIPT if js else b"<h1>not your Studio</h1>"
                self.send_response(200)
                self.send_header("Content-Type", "text/javascript" if js else "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        deadline = time.monotonic() + within
        while True:
            try:
                self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.001)
        self.taken_at = time.monotonic()
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def start_studio_alone(d, port):
    """The stand-in Studio started on `port` as a person would start it, not by the shell."""
    studio = subprocess.Popen([os.path.join(BUILD, "korvo-node"),
                               os.path.join(BUILD, "resources", "korvo", "korvo-protected.mjs"),
                               "app", "--port", str(port), "--host", "127.0.0.1"],
                              env=dict(d.env, STUDIO_STANDIN_TEST="1"), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d.children.append(studio)
    if not wait_for(lambda: http_json(port, "GET", "/test/state", timeout=1) is not None, 30):
        raise AssertionError("the stand-in Studio did not come up on port %d" % port)
    return studio


class StudioLaunch(unittest.TestCase):
    def test_studio_page_is_shown_with_a_fresh_launch_token(self):
        with Desktop() as d:
            shell = d.start_with_studio_page()
            page = d.main_page(shell.port)
            self.assertTrue(page["launchTokenValid"], page)
            self.assertRegex(page["url"], r"^http://127\.0\.0\.1:%d/\?launch=[0-9a-f]+$" % shell.port)
            text = d.wait_for_text("studio.png", "Korvo Studio", "Signed in with a launch token")
            self.assertIn("Korvo Studio", text)
            self.assertIn("Signed in with a launch token", text)

    def test_the_studio_and_its_guard_get_only_their_streams(self):
        with Desktop() as d:
            shell = d.start_with_studio_page()
            node = studio_pid(shell)
            self.assertIsNotNone(node)
            # Node.js opens descriptors of its own; none may be one of the shell's.
            self.assertTrue(same_open_file(os.getpid(), 2, os.getpid(), 2), "kcmp compares open files here")
            self.assertEqual(inherited_from(node, shell.pid), [])
            guards = [pid for pid in tree_pids(shell.pid, skip_names=())
                      if "korvo-guard" in (proc_file(pid, "cmdline") or "")]
            self.assertEqual(len(guards), 1)
            self.assertEqual(descriptors(guards[0]), [0, 1, 2])

    def test_start_up_trace_has_each_step_in_order_and_no_address(self):
        with Desktop() as d:
            trace = os.path.join(d.tmp, "trace")
            shell = d.start_with_studio_page(env={"KORVO_STARTUP_TRACE": trace})
            wait_for(lambda: all(s in open(trace).read() for s in ("load finished http", "first paint http")), 10)
            with open(trace) as f:
                lines = [line.rstrip("\n").split(" ", 1) for line in f]
            times = [int(t) for t, _ in lines]
            self.assertEqual(times, sorted(times), "one clock, one line a step, in the order they happened")
            steps = [step for _, step in lines]
            first = {step: steps.index(step) for step in reversed(steps)}
            # The Studio page is asked for only once the Studio proved itself and handed out a token.
            order = ["process start", "Node.js spawned", "Studio answering", "identity proved", "launch token",
                     "Studio page requested", "page committed http"]
            for step in order + ["toolkit ready", "first paint http", "load finished http"]:
                self.assertIn(step, first, steps)
            self.assertEqual(sorted(order, key=first.get), order, steps)
            self.assertLess(first["process start"], first["toolkit ready"])
            # With an X display that answers and a free port, Node.js starts before the toolkit sets up.
            self.assertLess(first["Node.js spawned"], first["toolkit ready"], steps)
            self.assertLess(first["page committed http"], first["first paint http"])
            self.assertLess(first["page committed http"], first["load finished http"])
            text = open(trace).read()
            self.assertNotIn("launch=", text, "a launch token never reaches the trace")
            self.assertNotIn(str(shell.port), text)

    def test_try_again_attaches_once_the_port_is_free(self):
        with Desktop() as d:
            shell = d.start_korvo()
            with SilentStudio(shell.port, d.data_dir) as taken:
                # The silent listener fails the identity check after its 5 s read time-out.
                sentence = "Port %d is already in use on 127.0.0.1." % shell.port
                text = d.wait_for_text("port-taken.png", sentence, "Try again", timeout=20)
                self.assertIn(sentence, text)
                taken.close()
                # Into the page, then to its one button (the reader does not see text in a box).
                d.click(20, 200)
                d.run(["xdotool", "key", "Tab", "Return"])
            self.assertTrue(d.wait_for_studio_page(shell.port), stderr_of(shell))
            self.assertTrue(d.main_page(shell.port)["launchTokenValid"])

    def test_studio_that_stops_while_starting_shows_why(self):
        with Desktop() as d:
            d.start_korvo(env={"STUDIO_STANDIN_MODE": "exit-early", "STUDIO_STANDIN_EXIT_CODE": "3"})
            self.assertTrue(wait_for(lambda: d.windows(), 15))
            sentence = "The Korvo Studio stopped while starting. It closed (exit code: 3)."
            text = d.wait_for_text("stopped-while-starting.png", sentence, "stand-in")
            self.assertIn(sentence + " Press Try again. Log: ", text)
            # The detail block holds the log's last 12 lines (of 15); the reader takes them column by column.
            self.assertEqual(text.count("stand-in"), 12, text)

    def test_a_studio_that_dies_is_reported_and_the_next_program_on_its_port_is_not_trusted(self):
        with Desktop() as d:
            shell = d.start_with_studio_page()
            pid = studio_pid(shell)
            self.assertIsNotNone(pid)
            os.kill(pid, signal.SIGKILL)
            # Long after it started: it did not stop while starting.
            sentence = "The Korvo Studio stopped. It closed (exit code: 137)."
            text = d.wait_for_text("studio-died.png", sentence, "Try again", timeout=20)
            self.assertIn(sentence, text)
            self.assertTrue(wait_for(lambda: studio_stopped(shell.port, 1), 10))
            imposter = CountingServer(shell.port)
            try:
                d.click(20, 200)
                d.run(["xdotool", "key", "Tab", "Return"])
                sentence = "Port %d is already in use on 127.0.0.1." % shell.port
                text = d.wait_for_text("imposter-refused.png", sentence, timeout=20)
                self.assertIn(sentence, text)
                self.assertTrue(imposter.paths, "the shell asked the program on the port to prove itself")
                shown = [p for p in imposter.paths if p.split("?")[0] in ("/", "/api/identity/launch", "/panel")]
                self.assertEqual(shown, [], "neither a page nor a launch token was asked of it")
            finally:
                imposter.close()

    def test_a_studio_found_running_that_dies_takes_its_commands_with_it(self):
        """The shell attaches to a Studio it did not start; the page loads a script of its own origin every
        2 s. The Studio is killed and another program takes its port at once, serving a script that calls
        a command: no command is served, and the start-up page says the Studio stopped."""
        with Desktop() as d:
            port = free_port()
            studio = start_studio_alone(d, port)
            shell = d.start_with_studio_page(port=port)
            self.assertIsNone(studio_pid(shell), "the shell started no Studio of its own")
            run_script(shell, "setInterval(() => { const s = document.createElement('script');"
                              " s.src = '/chunk.js?' + Date.now(); document.head.appendChild(s); }, 2000); true")
            studio.kill()
            taker = PortTaker(port)
            try:
                sentence = "The Korvo Studio stopped."
                text = d.wait_for_text("attached-studio-died.png", sentence, "Try again", timeout=30)
                self.assertIn(sentence, text)
                self.assertIn("Try again", text)
                time.sleep(5)  # two more turns of the page's loader, had it stayed
                self.assertNotIn("/served", taker.paths, "a command was served to the program on the port")
                self.assertEqual([p for p in taker.paths if p.split("?")[0] in ("/api/identity/launch", "/panel")], [])
            finally:
                taker.close()
            self.assertIsNone(shell.poll())

    def test_a_studio_page_that_leads_to_a_refused_address_shows_the_start_up_page(self):
        with Desktop() as d:
            shell = d.start_with_studio_page()
            # The engine says where a data: redirect went; a file: one it drops without a word.
            for scheme, address, named in (("data", "data:text/html,<h1>not the Studio</h1>", "(data:)"),
                                           ("file", "file:///etc/hostname", "")):
                with self.subTest(scheme):
                    used = d.studio_state(shell.port)["launchTokens"]["used"]
                    run_script(shell, "location.href = '/test/redirect?to=%s'; true" % quote(address, safe=""))
                    sentence = "The Korvo Studio page could not be shown"
                    text = d.wait_for_text("redirect-to-%s.png" % scheme, sentence, "Try again", timeout=20)
                    self.assertIn(sentence, text)
                    self.assertIn(named, text)
                    self.assertIn("Try again", text)
                    # Try again shows the Studio page once more.
                    d.click(20, 200)
                    d.run(["xdotool", "key", "Tab", "Return"])
                    self.assertTrue(wait_for(lambda: d.studio_state(shell.port)["launchTokens"]["used"] > used, 30),
                                    stderr_of(shell))
                    self.assertTrue(d.wait_for_studio_page(shell.port), stderr_of(shell))

    def test_closing_the_window_stops_the_studio(self):
        with Desktop() as d:
            shell = d.start_with_studio_page()
            self.assertEqual(d.close_shell(shell), 0)
            self.assertTrue(studio_stopped(shell.port, 3), "the Studio stopped with the shell")

    def test_a_trickling_program_on_the_port_is_reported_in_time_and_try_again_works(self):
        """Something on the port with an identity file that sends a byte every 2 s but never a reply:
        each check ends by its 5 s time-out with the port-taken error, Try again checks afresh, and
        once the port is free it attaches."""
        # The end of a check is seen on its connection: the shell closes it. A check the trickle kept
        # alive would last as long as the trickle; the margin is for a loaded machine. Reading the
        # screen takes seconds a look there, so the sentence only has to be shown well within a minute.
        margin = 5
        with Desktop() as d:
            port = free_port()
            with SilentStudio(port, d.data_dir, trickle=True) as taken:
                shell = d.start_korvo(port=port)
                sentence = "Port %d is already in use on 127.0.0.1." % port
                for attempt in (1, 2):
                    self.assertTrue(wait_for(lambda: len(identity_checks(taken)) >= attempt, 20),
                                    "identity check %d was not made" % attempt)
                    asked = time.monotonic()
                    check = identity_checks(taken)[attempt - 1]
                    self.assertTrue(wait_for(lambda: hung_up(check), 5 + margin),
                                    "identity check %d went on past its time-out" % attempt)
                    self.assertLess(time.monotonic() - asked, 5 + margin)
                    text = d.wait_for_text("trickling-peer-%d.png" % attempt, sentence, "Try again", timeout=45)
                    self.assertIn(sentence, text, "attempt %d" % attempt)
                    if attempt == 1:
                        d.click(20, 200)
                        d.run(["xdotool", "key", "Tab", "Return"])
                taken.close()
                d.click(20, 200)
                d.run(["xdotool", "key", "Tab", "Return"])
            self.assertTrue(d.wait_for_studio_page(shell.port), stderr_of(shell))


def process_ended(pid):
    """True once the process is gone, or only its zombie is left."""
    stat = proc_file(pid, "stat")
    return stat is None or stat[stat.rindex(")") + 2] == "Z"


class ShellEndedBySignal(unittest.TestCase):
    def test_a_signal_to_the_shell_leaves_no_studio_process(self):
        """A Studio that ignores the end of its input, with the child it started that ignores every
        polite signal: SIGTERM, SIGINT and SIGHUP end the shell as closing the window does (the tree
        stopped after the grace), and after SIGKILL nothing of it is left either."""
        with Desktop() as d:
            for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGKILL):
                with self.subTest(signal=sig.name):
                    shell = d.start_with_studio_page(env={"STUDIO_STANDIN_MODE": "ignore-eof"})
                    studio = studio_pid(shell)
                    self.assertIsNotNone(studio)
                    tree = tree_pids(studio, skip_names=())
                    try:
                        self.assertGreaterEqual(len(tree), 2, "the stand-in and the child it started")
                        shell.send_signal(sig)
                        code = shell.wait(20)
                        self.assertEqual(code, -signal.SIGKILL if sig == signal.SIGKILL else 0, stderr_of(shell))
                        self.assertTrue(wait_for(lambda: all(process_ended(p) for p in tree), 5),
                                        [p for p in tree if not process_ended(p)])
                        self.assertTrue(studio_stopped(shell.port, 3), "nothing answers on the Studio's port")
                    finally:
                        for p in tree:
                            if not process_ended(p):
                                os.kill(p, signal.SIGKILL)


class SilentXDisplay:
    """An X display that takes every connection and never answers: a listener on the abstract socket of a
    free display number, where the X library looks first."""

    def __enter__(self):
        self.sock = socket.socket(socket.AF_UNIX)
        for number in range(4200, 4400):
            try:
                self.sock.bind("\0/tmp/.X11-unix/X%d" % number)
                break
            except OSError:
                continue
        else:
            raise RuntimeError("no free display number")
        self.display = ":%d" % number
        self.sock.listen(16)
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def _accept(self):
        while True:
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                return

    def __exit__(self, *exc):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        for c in self.held:
            c.close()


class UnusableDisplay(unittest.TestCase):
    def test_a_start_on_a_display_that_never_answers_ends_and_holds_nothing_meanwhile(self):
        """A start whose X display takes the connection and never answers ends within 10 s with a
        message naming the display; while it waits, a start for the same Studio port on a working
        display is not handed to it but shows the Studio page itself."""
        margin = 10  # for a loaded machine
        with Desktop() as d, SilentXDisplay() as silent:
            port = free_port()
            stuck = d.start_korvo(port=port, env={"DISPLAY": silent.display})
            self.assertTrue(wait_for(lambda: silent.held, 10), "the start never asked the display")
            d.start_with_studio_page(port=port)
            try:
                code = stuck.wait(10 + margin)
            except subprocess.TimeoutExpired:
                self.fail("the start on the silent display still waits:\n" + stderr_of(stuck))
            self.assertEqual(code, 1)
            self.assertEqual(stderr_of(stuck),
                             "Korvo could not use the display %s: it took the connection but did not answer "
                             "within 10 s. Nothing was started.\n" % silent.display)

    def test_a_display_lost_mid_session_is_named_and_the_studio_ends_with_the_shell(self):
        with Desktop() as d:
            shell = d.start_with_studio_page()
            studio = studio_pid(shell)
            d.kill_display()
            self.assertEqual(shell.wait(20), 1)
            self.assertTrue(stderr_of(shell).endswith("Korvo lost its display %s and ends.\n" % d.display),
                            stderr_of(shell))
            self.assertTrue(wait_for(lambda: process_ended(studio), 10), "the Studio outlived the shell")

    def test_a_start_on_a_display_that_is_gone_names_it(self):
        with Desktop() as d:
            with SilentXDisplay() as gone:
                display = gone.display
            shell = d.start_korvo(env={"DISPLAY": display})
            self.assertEqual(shell.wait(30), 101)
            self.assertEqual(stderr_of(shell), "error while building the Korvo desktop app: cannot open the display "
                             "(DISPLAY=%s); it is gone or refuses this user\n" % display)


class ShellEndedBySignalOnWayland(unittest.TestCase):
    def test_each_end_signal_ends_the_shell_and_its_studio(self):
        """On a Wayland display alone (a headless weston, GDK_BACKEND=wayland, no X display named),
        SIGTERM, SIGINT and SIGHUP each end the shell with code 0 and the Studio it started with it. A
        shell whose loop misses the display's events blocks in its last flush and never ends."""
        # The shell ends within 2 s; the margin is for a loaded machine.
        bound = 2 + 8
        with Desktop(wayland=True) as d:
            for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                with self.subTest(signal=sig.name):
                    shell = d.start_with_studio_page()
                    studio = studio_pid(shell)
                    self.assertIsNotNone(studio)
                    shell.send_signal(sig)
                    try:
                        code = shell.wait(bound)
                    except subprocess.TimeoutExpired:
                        self.fail("the shell still runs %d s after %s:\n%s" % (bound, sig.name, stderr_of(shell)))
                    self.assertEqual(code, 0, stderr_of(shell))
                    self.assertTrue(wait_for(lambda: process_ended(studio), 5), "the Studio outlived the shell")
                    self.assertTrue(studio_stopped(shell.port, 3), "nothing answers on the Studio's port")


if __name__ == "__main__":
    unittest.main()
