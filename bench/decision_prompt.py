"""Decision confirmation: from the Studio queuing a check to the password prompt on screen, and from the
prompt's acceptance to the Studio holding the proof.

Runs the real shell with the stand-in Studio on a private desktop, with a PAM stack of its own (pam_matrix,
as the end-to-end tests use). Each of the runs queues a check through the stand-in's test control, watches
the window manager's client list (Xlib through ctypes, in this process) for the prompt, types the password
and Return through XTest and polls the Studio until it holds the answer. References in the same run: the
floor for a window on screen is bench/bare_panel showing a bare WebKitGTK window on a signal; the floor for
the answer is the same prompt cancelled with Escape (no password check). Idle CPU: the shell (its hello
every 15 s and the long poll open) against bench/bare_webview showing the same Studio page.

usage: /usr/bin/python3 bench/decision_prompt.py [runs]     (default 20)
"""
import ctypes
import os
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from desktop import BUILD, Desktop, http_json  # noqa: E402
from processes import tree_cpu_seconds  # noqa: E402
from test_decisions import answers, pam_stack, PASSWORD  # noqa: E402


class X:
    """The X display through Xlib: the managed windows and XTest key presses."""

    def __init__(self, display):
        self.xlib = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
        self.xlib.XOpenDisplay.restype = ctypes.c_void_p
        self.xlib.XDefaultRootWindow.restype = ctypes.c_ulong
        self.xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.xlib.XInternAtom.restype = ctypes.c_ulong
        self.xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.xlib.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                                 ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
                                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                                 ctypes.POINTER(ctypes.c_void_p)]
        self.xlib.XFree.argtypes = [ctypes.c_void_p]
        self.xlib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.xlib.XStringToKeysym.restype = ctypes.c_ulong
        self.xlib.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.xlib.XFlush.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.dpy = self.xlib.XOpenDisplay(display.encode())
        self.root = self.xlib.XDefaultRootWindow(self.dpy)
        self.client_list = self.xlib.XInternAtom(self.dpy, b"_NET_CLIENT_LIST", 0)

    def clients(self):
        kind, fmt, n, after, data = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), \
            ctypes.c_void_p()
        if self.xlib.XGetWindowProperty(self.dpy, self.root, self.client_list, 0, 4096, 0, 0, ctypes.byref(kind),
                                        ctypes.byref(fmt), ctypes.byref(n), ctypes.byref(after),
                                        ctypes.byref(data)) != 0 or not data.value:
            return set()
        ids = set(ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[i] for i in range(n.value))
        self.xlib.XFree(data)
        return ids

    def wait_new_client(self, before, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.clients() - before:
                return time.monotonic()
            time.sleep(0.0005)
        raise RuntimeError("no new window")

    def keys(self, names):
        for name in names:
            code = self.xlib.XKeysymToKeycode(self.dpy, self.xlib.XStringToKeysym(name.encode()))
            self.xtst.XTestFakeKeyEvent(self.dpy, code, 1, 0)
            self.xtst.XTestFakeKeyEvent(self.dpy, code, 0, 0)
        self.xlib.XFlush(self.dpy)


def wait_answers(d, shell, n, timeout=20):
    deadline = time.monotonic() + timeout
    while len(answers(d, shell)) < n:
        if time.monotonic() > deadline:
            raise RuntimeError("the Studio got no answer")
        time.sleep(0.001)
    return time.monotonic()


def key_names(text):
    names = {" ": "space"}
    return [names.get(c, c) for c in text]


def idle_cpu(pid, seconds=30):
    before = tree_cpu_seconds(pid)
    time.sleep(seconds)
    return (tree_cpu_seconds(pid) - before) / seconds * 100


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    prompt, accepted, cancelled, floor_window = [], [], [], []
    with Desktop("1440x900") as d:
        x = X(d.display)
        shell = d.start_with_studio_page(env=pam_stack(d))
        time.sleep(2)
        for i in range(runs):
            before = x.clients()
            t = time.monotonic()
            http_json(shell.port, "POST", "/test/confirm-check", {})
            prompt.append(x.wait_new_client(before) - t)
            time.sleep(0.3)  # the dialog takes the focus
            if i % 2 == 0:
                x.keys(key_names(PASSWORD))
                time.sleep(0.5)  # the entry has taken every character (each repaints under Xvfb)
                n = len(answers(d, shell)) + 1
                t = time.monotonic()
                x.keys(["Return"])
                accepted.append(wait_answers(d, shell, n) - t)
            else:
                n = len(answers(d, shell)) + 1
                t = time.monotonic()
                x.keys(["Escape"])
                cancelled.append(wait_answers(d, shell, n) - t)
            time.sleep(0.3)
        shell_cpu = idle_cpu(shell.pid)

        bare = subprocess.Popen([os.path.join(BUILD, "bench", "bare_panel"), "http://127.0.0.1:%d/" % shell.port],
                                env=d.env, stderr=subprocess.DEVNULL)
        d.children.append(bare)
        time.sleep(1)
        bare.send_signal(signal.SIGHUP)
        time.sleep(2)
        for _ in range(runs):
            bare.send_signal(signal.SIGUSR2)
            time.sleep(0.3)
            before = x.clients()
            t = time.monotonic()
            bare.send_signal(signal.SIGHUP)
            floor_window.append(x.wait_new_client(before) - t)
        bare_cpu = idle_cpu(bare.pid)
    ms = lambda v: statistics.median(v) * 1000  # noqa: E731
    print("medians (milliseconds): %d prompts, %d accepted, %d cancelled" % (len(prompt), len(accepted),
                                                                            len(cancelled)))
    print("  check queued -> prompt on screen:        %7.1f   bare window shown on a signal %6.1f  ratio %.2f"
          % (ms(prompt), ms(floor_window), ms(prompt) / ms(floor_window)))
    print("  password accepted -> Studio holds proof: %7.1f   prompt cancelled -> answer    %6.1f  ratio %.2f"
          % (ms(accepted), ms(cancelled), ms(accepted) / ms(cancelled)))
    print("idle CPU over 30 s: shell %.2f %%, bare WebKitGTK window on the same page %.2f %%" % (shell_cpu, bare_cpu))


if __name__ == "__main__":
    main()
