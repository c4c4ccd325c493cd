"""The main job end to end: the real shell finds or starts the stand-in Studio and shows it."""
import http.server
import os
import signal
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop import Desktop, SilentStudio, stderr_of, studio_stopped, wait_for  # noqa: E402
from processes import proc_file, tree_pids  # noqa: E402


class Imposter:
    """Another program on the Studio's port: it answers every request with a page of its own and
    remembers what it was asked."""

    def __init__(self, port):
        paths = self.paths = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                paths.append(self.path)
                body = b"<h1>not your Studio</h1>"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def studio_pid(shell):
    """The stand-in the shell started."""
    for pid in tree_pids(shell.pid, skip_names=()):
        if (proc_file(pid, "comm") or "").strip() == "korvo-node":
            return pid
    return None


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
            sentence = "The Korvo Studio stopped while starting. It closed (exit code: 137)."
            text = d.wait_for_text("studio-died.png", sentence, "Try again", timeout=20)
            self.assertIn(sentence, text)
            self.assertTrue(wait_for(lambda: studio_stopped(shell.port, 1), 10))
            imposter = Imposter(shell.port)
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

    def test_closing_the_window_stops_the_studio(self):
        with Desktop() as d:
            shell = d.start_with_studio_page()
            self.assertEqual(d.close_shell(shell), 0)
            self.assertTrue(studio_stopped(shell.port, 3), "the Studio stopped with the shell")


if __name__ == "__main__":
    unittest.main()
