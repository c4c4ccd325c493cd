"""Navigations of the main window are decided before anything is requested from the address."""
import os
import sys
import time
import unittest
from urllib.parse import quote

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop import Desktop, opened, run_script, wait_for  # noqa: E402
from servers import CountingServer  # noqa: E402


def go(shell, address):
    return run_script(shell, "location.href = %r; true" % address)


class Navigation(unittest.TestCase):
    def test_refused_and_outside_addresses_are_never_requested(self):
        with Desktop() as d, CountingServer() as refused:
            shell = d.start_with_studio_page(record_opens=True)
            studio = "http://127.0.0.1:%d" % shell.port
            via = lambda to: "%s/test/redirect?to=%s" % (studio, quote(to, safe=""))  # noqa: E731
            cases = [
                # (what, address the page goes to, opened outside)
                ("a refused address on this machine", "http://127.0.0.1:%d/direct" % refused.port, []),
                ("a redirect to a refused address", via("http://127.0.0.1:%d/after-redirect" % refused.port), []),
                ("a redirect to this machine under another name", via("http://127.0.0.2:%d/x" % refused.port), []),
                ("an outside address", "http://outside.test/direct", ["http://outside.test/direct"]),
                ("a redirect to an outside address", via("http://outside.test/after"), ["http://outside.test/after"]),
                ("a redirect to a mail address", via("mailto:team@example.invalid"), ["mailto:team@example.invalid"]),
            ]
            for what, address, want in cases:
                with self.subTest(what):
                    before = list(opened(shell))
                    go(shell, address)
                    if want:
                        self.assertTrue(wait_for(lambda: len(opened(shell)) > len(before), 10), what)
                    else:
                        time.sleep(1.5)
                    self.assertEqual(opened(shell)[len(before):], want)
                    self.assertEqual(refused.paths, [], "nothing reached the refused server")
                    self.assertTrue(d.main_page(shell.port)["url"].startswith(studio + "/"), "the Studio page stayed")

    def test_a_frame_cannot_open_the_mail_client(self):
        with Desktop() as d:
            shell = d.start_with_studio_page(record_opens=True)
            frame = "<script>location.href='mailto:frame@example.invalid'</script>"
            run_script(shell, """new Promise(done => {
                const f = document.createElement('iframe');
                f.src = 'data:text/html,' + encodeURIComponent(%r);
                f.onload = () => done(true);
                document.body.appendChild(f);
                setTimeout(() => done(false), 3000);
            })""" % frame)
            time.sleep(1.5)
            self.assertEqual(opened(shell), [])
            go(shell, "mailto:page@example.invalid")  # the page itself may
            self.assertTrue(wait_for(lambda: opened(shell) == ["mailto:page@example.invalid"], 10), opened(shell))

    def test_localhost_reaches_only_the_studio_on_127_0_0_1(self):
        with Desktop() as d:
            shell = d.start_with_studio_page()
            with CountingServer(shell.port, host="::1") as other:
                cases = [
                    ("location.href = 'http://localhost:%d/?via=localhost'", "/?via=localhost"),
                    ("location.href = 'http://[::1]:%d/?via=ipv6'", "/?via=ipv6"),
                    # A popup the page opens for such an address too; the stand-in reports the newest
                    # page at "/" as the main one, which is then the popup.
                    ("window.open('http://localhost:%d/?popup=1')", "/?popup=1"),
                ]
                for script, path in cases:
                    run_script(shell, (script + "; true") % shell.port)
                    want = "http://127.0.0.1:%d%s" % (shell.port, path)
                    self.assertTrue(wait_for(lambda: d.main_page(shell.port).get("url") == want, 15),
                                    d.main_page(shell.port))
                self.assertTrue(wait_for(lambda: d.window_with_role("popup-1"), 5), "the popup is shown")
                self.assertEqual(other.paths, [], "the program on [::1] was never asked")

if __name__ == "__main__":
    unittest.main()
