"""Decision confirmation and decision toasts with the real shell, the stand-in Studio's checks, a PAM stack
of its own (pam_matrix) and a notification server on the session bus (python3-dbusmock)."""
import json
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop import Desktop, http_json, invoke, stderr_of, wait_for  # noqa: E402

PAM_MATRIX = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so"
PASSWORD = "right horse battery"


def pam_stack(d):
    """A PAM folder for the shell's presence check: the signed-in user's password is PASSWORD."""
    folder = os.path.join(d.tmp, "pam.d")
    os.makedirs(folder, exist_ok=True)
    passdb = os.path.join(d.tmp, "passdb")
    user = subprocess.run(["id", "-un"], capture_output=True, text=True, check=True).stdout.strip()
    with open(passdb, "w") as f:
        f.write("%s:%s:korvo-presence\n" % (user, PASSWORD))
    with open(os.path.join(folder, "korvo-presence"), "w") as f:
        f.write("auth required %s passdb=%s\naccount required %s passdb=%s\n" % (PAM_MATRIX, passdb, PAM_MATRIX,
                                                                                 passdb))
    # No fingerprint service: the check asks for the password.
    return {"KORVO_PAM_CONFDIR": folder, "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(d.tmp, "no-bus")}


FPRINTD_MOCK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "fprintd_mock.py")
BUS_CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "private-bus.conf")
READER = "/net/reactivated/Fprint/Device/0"


def fingerprint_reader(d, runs):
    """A bus of its own standing for the system bus, with the mock fprintd on it: the signed-in user has a
    finger enrolled, and the reader answers each VerifyStart with the next list of `runs` (see the mock).
    The environment that makes the shell use it."""
    bus = subprocess.Popen(["dbus-daemon", "--config-file=" + BUS_CONFIG, "--nofork", "--print-address=1"],
                           env=d.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    d.procs.append(bus)
    address = bus.stdout.readline().strip()
    bus.stdout.close()
    user = subprocess.run(["id", "-un"], capture_output=True, text=True, check=True).stdout.strip()
    env = dict(d.env, DBUS_SYSTEM_BUS_ADDRESS=address)
    d.procs.append(subprocess.Popen(
        ["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", FPRINTD_MOCK, "-p",
         json.dumps({"enrolled": {user: ["right-index-finger"]}, "verify_runs": runs})],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    if not wait_for(lambda: "true" in d.run(
            ["gdbus", "call", "--address", address, "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
             "net.reactivated.Fprint"]).stdout, 15):
        raise AssertionError("the mock fprintd did not start")
    return {"DBUS_SYSTEM_BUS_ADDRESS": address}


def touch_reader(d, address, result):
    """The reader reports `result` (fprintd's own connection sends it)."""
    return d.run(["gdbus", "call", "--address", address, "--dest", "net.reactivated.Fprint", "--object-path", READER,
                  "--method", "org.freedesktop.DBus.Mock.EmitSignal", "net.reactivated.Fprint.Device",
                  "VerifyStatus", "sb", "[<'%s'>, <true>]" % result])


def answers(d, shell):
    return ((d.studio_state(shell.port) or {}).get("confirm") or {}).get("answers", [])


def new_window(d, before, name="Korvo", timeout=20):
    """The id of a visible window titled `name` that was not among `before`."""
    found = wait_for(lambda: [w for w in d.windows(name) if w not in before], timeout)
    return found[0] if found else None


class DecisionConfirmation(unittest.TestCase):
    def test_a_queued_check_is_answered_with_a_proof_after_the_password(self):
        with Desktop() as d:
            shell = d.start_with_studio_page(env=pam_stack(d))
            before = d.windows()
            nonce = http_json(shell.port, "POST", "/test/confirm-check", {})["nonce"]
            dialog = new_window(d, before)
            self.assertIsNotNone(dialog, stderr_of(shell))
            d.screenshot("password-dialog-over-its-window.png")
            d.run(["xdotool", "windowactivate", "--sync", dialog])
            d.run(["xdotool", "type", "--delay", "5", PASSWORD])
            d.run(["xdotool", "key", "Return"])
            self.assertTrue(wait_for(lambda: answers(d, shell), 15), stderr_of(shell))
            self.assertEqual({k: answers(d, shell)[0][k] for k in ("nonce", "method", "valid")},
                             {"nonce": nonce, "method": "password", "valid": True})

            before = d.windows()
            second = http_json(shell.port, "POST", "/test/confirm-check", {})["nonce"]
            dialog = new_window(d, before)
            self.assertIsNotNone(dialog)
            d.run(["xdotool", "windowactivate", "--sync", dialog])
            d.run(["xdotool", "key", "Escape"])
            self.assertTrue(wait_for(lambda: len(answers(d, shell)) == 2, 15))
            self.assertEqual({k: answers(d, shell)[1][k] for k in ("nonce", "outcome", "valid")},
                             {"nonce": second, "outcome": "cancelled", "valid": True})

    def test_a_wrong_finger_may_try_again_and_the_right_one_gives_a_proof(self):
        with Desktop() as d:
            # The first finger is not recognised (fprintd ends that verification); the reader then waits.
            system = fingerprint_reader(d, [[["verify-no-match", True]], []])
            shell = d.start_with_studio_page(env=dict(pam_stack(d), **system))
            nonce = http_json(shell.port, "POST", "/test/confirm-check", {})["nonce"]
            text = d.wait_for_text("fingerprint-not-recognised.png", "recognised", "Try again")
            self.assertIn("Try again", text, stderr_of(shell))
            self.assertEqual(answers(d, shell), [], "one wrong finger does not end the check")
            self.assertEqual(touch_reader(d, system["DBUS_SYSTEM_BUS_ADDRESS"], "verify-match").returncode, 0)
            self.assertTrue(wait_for(lambda: answers(d, shell), 15), stderr_of(shell))
            self.assertEqual({k: answers(d, shell)[0][k] for k in ("nonce", "method", "valid")},
                             {"nonce": nonce, "method": "hello", "valid": True})

    def test_turning_confirmation_off_asks_first(self):
        with Desktop() as d:
            shell = d.start_with_studio_page(env=pam_stack(d))
            on = {"enabled": True, "method": "password", "platform": "windows"}
            self.assertEqual(invoke(shell, "korvo_confirm_set", {"enabled": True}), {"ok": True, "value": on})
            marker = os.path.join(d.home, ".config", "app.korvo.desktop", "decision-confirm-on")
            with open(marker, "rb") as f:
                self.assertEqual(f.read(), b"on\n")
            reply = {}
            before = d.windows()
            t = threading.Thread(target=lambda: reply.update(
                invoke(shell, "korvo_confirm_set", {"enabled": False}) or {}))
            t.start()
            dialog = new_window(d, before)
            self.assertIsNotNone(dialog, "turning it off asks for the password")
            d.run(["xdotool", "windowactivate", "--sync", dialog])
            d.run(["xdotool", "type", "--delay", "5", PASSWORD])
            d.run(["xdotool", "key", "Return"])
            t.join(30)
            self.assertEqual(reply, {"ok": True, "value": dict(on, enabled=False)})
            self.assertFalse(os.path.exists(marker))


SILENT_NOTIFICATIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                                    "silent_notifications.py")


def start_notification_server(d, argv):
    """Starts a notification server on the desktop's session bus and waits until it owns the name."""
    d.procs.append(subprocess.Popen(argv, env=d.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    if not wait_for(lambda: "org.freedesktop.Notifications" in d.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"]).stdout, 10):
        raise AssertionError("the notification server did not start")


def timed_invoke(shell, cmd, args=None):
    start = time.monotonic()
    reply = invoke(shell, cmd, args)
    return reply, time.monotonic() - start


class DecisionToasts(unittest.TestCase):
    def test_a_server_that_never_answers_holds_up_no_other_command(self):
        with Desktop() as d:
            start_notification_server(d, ["/usr/bin/python3", SILENT_NOTIFICATIONS])
            shell = d.start_with_studio_page()
            pending = [threading.Thread(target=invoke, args=(shell, "korvo_notify", {"title": "n%d" % i, "body": ""}))
                       for i in range(20)]
            for t in pending:
                t.start()
            time.sleep(1)  # the 20 calls have reached the shell and wait for the server (10 s each)
            theme, theme_took = timed_invoke(shell, "korvo_window_theme", {"theme": "dark"})
            state, state_took = timed_invoke(shell, "korvo_confirm_state")
            self.assertEqual(theme, {"ok": True, "value": {"backdrop": "none"}})
            self.assertTrue(state and state.get("ok"), state)
            # Well under the 10 s a call to the server may take: neither waited behind the notifications.
            self.assertLess(theme_took, 3, "korvo_window_theme waited")
            self.assertLess(state_took, 3, "korvo_confirm_state waited")
            for t in pending:
                t.join(30)

    def test_allow_once_on_the_toast_reaches_the_studio_page_once(self):
        with Desktop() as d:
            start_notification_server(d, ["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon",
                                          "-p", json.dumps({"capabilities": "body actions"})])
            shell = d.start_with_studio_page()
            posted = invoke(shell, "korvo_notify_decision",
                            {"taskId": "task-7", "requestId": "req-3", "title": "Run the tests?", "body": "npm test"})
            self.assertTrue(posted and posted.get("ok"), posted)
            # Kept until answered by its urgency and time-out alone, and with the installed icon's file for
            # servers that look for the named icon only in the system's folders.
            notify = d.gdbus("call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                             "/org/freedesktop/Notifications", "--method", "org.freedesktop.DBus.Mock.GetMethodCalls",
                             "Notify")
            icon = os.path.join(d.home, ".local", "share", "icons", "hicolor", "256x256", "apps", "app.korvo.desktop.png")
            self.assertIn("'image-path': <'%s'>" % icon, notify)
            self.assertNotIn("resident", notify)
            # The first notification the server gives out has the id 1; its own connection sends the answer.
            d.gdbus("call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                    "/org/freedesktop/Notifications", "--method", "org.freedesktop.DBus.Mock.EmitSignal",
                    "org.freedesktop.Notifications", "ActionInvoked", "us", "[<uint32 1>, <'allow'>]")
            # A second button of the same toast, pressed before it went: the page hears the first answer only.
            d.gdbus("call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                    "/org/freedesktop/Notifications", "--method", "org.freedesktop.DBus.Mock.EmitSignal",
                    "org.freedesktop.Notifications", "ActionInvoked", "us", "[<uint32 1>, <'deny'>]")
            self.assertTrue(wait_for(lambda: d.callbacks(shell.port, "korvoToastDecision") == [
                ("korvoToastDecision", ["task-7", "req-3", "allow-once"])], 10),
                d.callbacks(shell.port, "korvoToastDecision"))
            # The answered toast was taken off the screen.
            closes = d.gdbus("call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                             "/org/freedesktop/Notifications", "--method", "org.freedesktop.DBus.Mock.GetMethodCalls",
                             "CloseNotification")
            self.assertRegex(closes, r"<(uint32 )?1>")
            time.sleep(1)
            self.assertEqual(d.callbacks(shell.port, "korvoToastDecision"),
                             [("korvoToastDecision", ["task-7", "req-3", "allow-once"])])


if __name__ == "__main__":
    unittest.main()
