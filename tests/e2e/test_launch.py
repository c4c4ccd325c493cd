"""The main job end to end: the real shell finds or starts the stand-in Studio and shows it."""
import os
import time
import unittest

from desktop import BUILD, Desktop, SilentStudio, http_json, stderr_of, wait_for

SHOTS = os.path.join(BUILD, "screenshots")


def main_page(d, port):
    return (d.studio_state(port) or {}).get("main", {})


class StudioLaunch(unittest.TestCase):
    def setUp(self):
        os.makedirs(SHOTS, exist_ok=True)

    def test_studio_page_is_shown_with_a_fresh_launch_token(self):
        with Desktop() as d:
            shell = d.start_korvo()
            self.assertTrue(wait_for(lambda: main_page(d, shell.port).get("loaded"), 30), stderr_of(shell))
            page = main_page(d, shell.port)
            self.assertTrue(page["launchTokenValid"], page)
            self.assertRegex(page["url"], r"^http://127\.0\.0\.1:%d/\?launch=[0-9a-f]+$" % shell.port)
            text = d.wait_for_text(os.path.join(SHOTS, "studio.png"), "Korvo Studio", "Signed in with a launch token")
            self.assertIn("Korvo Studio", text)
            self.assertIn("Signed in with a launch token", text)

    def test_try_again_attaches_once_the_port_is_free(self):
        with Desktop() as d:
            shell = d.start_korvo()
            with SilentStudio(shell.port, d.data_dir) as taken:
                # The silent listener fails the identity check after its 5 s read time-out.
                png = os.path.join(SHOTS, "port-taken.png")
                sentence = "Port %d is already in use on 127.0.0.1." % shell.port
                text = d.wait_for_text(png, sentence, "Try again", timeout=20)
                self.assertIn(sentence, text)
                taken.close()
                # Into the page, then to its one button (the reader does not see text in a box).
                d.click(20, 200)
                d.run(["xdotool", "key", "Tab", "Return"])
            self.assertTrue(wait_for(lambda: main_page(d, shell.port).get("loaded"), 30), stderr_of(shell))
            self.assertTrue(main_page(d, shell.port)["launchTokenValid"])

    def test_studio_that_stops_while_starting_shows_why(self):
        with Desktop() as d:
            shell = d.start_korvo(env={"STUDIO_STANDIN_MODE": "exit-early", "STUDIO_STANDIN_EXIT_CODE": "3"})
            self.assertTrue(wait_for(lambda: d.windows(), 15))
            sentence = "The Korvo Studio stopped while starting. It closed (exit code: 3)."
            text = d.wait_for_text(os.path.join(SHOTS, "stopped-while-starting.png"), sentence, "stand-in")
            self.assertIn(sentence + " Press Try again. Log: ", text)
            # The detail block holds the log's last 12 lines (of 15); the reader takes them column by column.
            self.assertEqual(text.count("stand-in"), 12, text)

    def test_closing_the_window_stops_the_studio(self):
        with Desktop() as d:
            shell = d.start_korvo()
            self.assertTrue(wait_for(lambda: main_page(d, shell.port).get("loaded"), 30))
            d.run(["wmctrl", "-c", "Korvo"])
            self.assertEqual(shell.wait(15), 0)
            self.assertTrue(wait_for(lambda: http_json(shell.port, "GET", "/test/state", timeout=1) is None, 3),
                            "the Studio stopped with the shell")


if __name__ == "__main__":
    unittest.main()
