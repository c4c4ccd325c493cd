"""A private desktop for end-to-end tests: Xvfb, openbox, a session bus and fresh user folders.

Used as a library by the end-to-end tests, the benchmarks and scripts/run-headless.py, and as a command
that runs one program on such a desktop:
    python3 tests/support/desktop.py [--size WxH] -- PROGRAM ARGS...
Screenshots go to build/screenshots (KORVO_BUILD_DIR/screenshots), never anywhere else.
"""
import json
import os
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("KORVO_BUILD_DIR", os.path.join(ROOT, "build"))
KORVO = os.path.join(BUILD, "korvo")
SCREENSHOTS = os.path.join(BUILD, "screenshots")
BUS_CONFIG = os.path.join(ROOT, "tests", "support", "private-bus.conf")


def screenshot_path(name):
    """Where the screenshot called `name` goes; the folder is made when missing."""
    os.makedirs(SCREENSHOTS, exist_ok=True)
    return os.path.join(SCREENSHOTS, name)


def wait_for(predicate, timeout=10.0, interval=0.05):
    """Polls until predicate() is truthy; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def free_port():
    """A loopback port nobody listens on right now (never 4317, the shared Studio's)."""
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port != 4317:
            return port


def http_json(port, method, path, body=None, timeout=15):
    """One request to the stand-in Studio; the reply's JSON, or None when nothing answers."""
    data = json.dumps(body).encode() if body is not None else b""
    request = ("%s %s HTTP/1.0\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
               "Content-Length: %d\r\n\r\n" % (method, path, port, len(data))).encode() + data
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(request)
            chunks = []
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
    except OSError:
        return None
    reply = b"".join(chunks).decode("utf-8", "replace")
    _, _, payload = reply.partition("\r\n\r\n")
    try:
        return json.loads(payload)
    except ValueError:
        return None


def invoke(shell, cmd, args=None, page="main", timeout=30):
    """The page `page` of `shell` calls the command `cmd` through the stand-in Studio; the shell's reply
    ({"ok": ..., "value" or "error": ...}), or None when none comes within `timeout` seconds."""
    return http_json(shell.port, "POST", "/test/invoke", {"page": page, "cmd": cmd, "args": args or {}},
                     timeout=timeout)


def run_script(shell, script, page="main"):
    """Runs `script` in the page `page` of `shell`; its value as the reply's "value"."""
    return http_json(shell.port, "POST", "/test/eval", {"page": page, "script": script})


class SilentStudio:
    """Something on the Studio port that has an identity file but never answers: the shell's identity
    check ends after its five seconds and reports the port as taken. With trickle, it sends a byte every
    two seconds, which must not stretch that check."""

    def __init__(self, port, data_dir, trickle=False):
        self.port = port
        self.data_dir = data_dir
        self.trickle = trickle
        self.closed = threading.Event()

    def __enter__(self):
        folder = os.path.join(self.data_dir, "studio-identity")
        os.makedirs(folder, exist_ok=True)
        self.identity = os.path.join(folder, "%d.json" % self.port)
        with open(self.identity, "w") as f:
            f.write('{"product":"korvo-studio","port":%d,"key":"%s"}' % (self.port, secrets.token_hex(32)))
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", self.port))
        self.sock.listen(64)
        self.held = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()
        return self

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)
            if self.trickle:
                threading.Thread(target=self._drip, args=(conn,), daemon=True).start()

    def _drip(self, conn):
        while not self.closed.wait(2):
            try:
                conn.sendall(b" ")
            except OSError:
                return

    def close(self):
        self.closed.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        for c in self.held:
            c.close()
        if os.path.exists(self.identity):
            os.remove(self.identity)

    def __exit__(self, *exc):
        self.close()


class Desktop:
    """An X display with a window manager and a D-Bus session, plus a home of its own. With wayland=True
    the display is a headless weston instead, the only one the shell is given (GDK_BACKEND=wayland, no
    DISPLAY): the X tools of this class do not reach it."""

    def __init__(self, size="1280x800", window_manager=True, wayland=False):
        self.size = size
        self.window_manager = window_manager
        self.wayland = wayland
        self.procs = []
        self.children = []

    def __enter__(self):
        self.tmp = tempfile.mkdtemp(prefix="korvo-e2e-")
        self.home = os.path.join(self.tmp, "home")
        self.runtime = os.path.join(self.tmp, "run")
        for d in (self.home, self.runtime):
            os.makedirs(d, mode=0o700)
        self.display = self._start_weston() if self.wayland else self._start_xvfb()
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "NO_AT_BRIDGE": "1",
            # Settings live in memory: nothing reads or writes the machine's dconf database.
            "GSETTINGS_BACKEND": "memory",
            # No background update check: tests never reach the real update feed.
            "QRV_FLAG_UPDATE_CHECK": "0",
        }
        if self.wayland:
            self.env.update({"WAYLAND_DISPLAY": self.display, "GDK_BACKEND": "wayland"})
        else:
            self.env["DISPLAY"] = self.display
        # The bus activates nothing (its configuration names no service folder), and should that ever
        # change, what it starts runs in this desktop, never in the real user's home or display.
        bus = subprocess.Popen(["dbus-daemon", "--config-file=" + BUS_CONFIG, "--nofork", "--print-address=1"],
                               env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(bus)
        self.bus_address = bus.stdout.readline().strip()
        bus.stdout.close()
        if not self.bus_address:
            raise RuntimeError("the session bus did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        if self.window_manager and not self.wayland:
            self.procs.append(subprocess.Popen(["openbox"], env=self.env, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL))
            wait_for(lambda: self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]).returncode == 0 and
                     "window id" in self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]).stdout, 5)
        return self

    def _start_xvfb(self):
        """Starts Xvfb on a display number it picks; returns the display's name."""
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", self.size + "x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        self.procs.append(xvfb)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        return ":" + number

    def _start_weston(self):
        """Starts a headless weston with its socket in this desktop's runtime folder; returns the socket's
        name once it is there."""
        name = "wayland-korvo"
        width, height = self.size.split("x")
        weston = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", "--socket=" + name, "--idle-time=0",
             "--width=" + width, "--height=" + height],
            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "XDG_RUNTIME_DIR": self.runtime, "HOME": self.home},
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(weston)
        socket_path = os.path.join(self.runtime, name)
        if not wait_for(lambda: os.path.exists(socket_path) or weston.poll() is not None, 10) or weston.poll() is not None:
            raise RuntimeError("weston did not start")
        return name

    def __exit__(self, *exc):
        for p in self.children:
            if p.poll() is None:
                p.kill()
                p.wait()
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(3)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            if p.stdout:
                p.stdout.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def kill_display(self):
        """Ends the display server at once, as a crashed X server would."""
        self.procs[0].kill()
        self.procs[0].wait()

    def run(self, argv, **kw):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=30, **kw)

    @property
    def data_dir(self):
        """The Studio data folder the shell resolves with this desktop's home."""
        return os.path.join(self.home, ".local", "share", "Tandrelwick")

    def start_korvo(self, *args, env=None, port=None, record_opens=False, program=KORVO):
        """Starts build/korvo (or `program`, a copy of it) on this desktop; its standard error goes to a
        file of its own.

        Without `port` the shell runs as a developer shell on a free port of its own, so that tests
        running side by side never share a Studio; port=4317 runs the shared shell. With record_opens
        the shell writes what it would hand to the desktop to open into a log (see opened()) instead
        of opening it."""
        full_env = dict(self.env)
        full_env["STUDIO_STANDIN_TEST"] = "1"
        if port is None:
            port = free_port()
        if port != 4317:
            full_env["QRV_DESKTOP_SHELL_PORT"] = str(port)
        open_log = None
        if record_opens:
            # One log a shell; the shell makes it with its first entry.
            open_log = os.path.join(self.tmp, "opened-%d.log" % (len(self.children) + 1))
            full_env["KORVO_DESKTOP_OPEN_LOG"] = open_log
        full_env.update(env or {})
        for k, v in list(full_env.items()):
            if v is None:
                del full_env[k]
        log = tempfile.NamedTemporaryFile(prefix="korvo-stderr-", dir=self.tmp, delete=False)
        p = subprocess.Popen([program, *args], env=full_env, stdout=subprocess.DEVNULL, stderr=log,
                             stdin=subprocess.DEVNULL)
        log.close()
        p.stderr_path = log.name
        p.open_log = open_log
        p.port = port
        self.children.append(p)
        return p

    def start_with_studio_page(self, *args, timeout=30, **kw):
        """start_korvo(), then waits until the main window shows the loaded Studio page; fails (with the
        shell's standard error) when it does not by `timeout`."""
        shell = self.start_korvo(*args, **kw)
        if not self.wait_for_studio_page(shell.port, timeout):
            raise AssertionError("the Studio page did not load on port %d; the shell said:\n%s"
                                 % (shell.port, stderr_of(shell)))
        return shell

    def close_shell(self, shell, window=None, timeout=15):
        """Closes the shell's window as a person would (the window manager's close button): the window
        with id `window`, else the one titled Korvo. Returns the shell's exit code, or None when it is
        still running after `timeout` seconds."""
        if window:
            self.run(["wmctrl", "-i", "-c", window])
        else:
            self.run(["wmctrl", "-c", "Korvo"])
        try:
            return shell.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def studio_state(self, port):
        return http_json(port, "GET", "/test/state", timeout=5)

    def main_page(self, port):
        """What the stand-in Studio knows of the page shown in the main window ({} before it exists)."""
        return (self.studio_state(port) or {}).get("main", {})

    def wait_for_studio_page(self, port, timeout=30, interval=0.05):
        """True once the Studio page in the main window has loaded, False when it has not by `timeout`."""
        return bool(wait_for(lambda: self.main_page(port).get("loaded"), timeout, interval))

    def callbacks(self, port, *names):
        """(name, args) of each call the shell made into the Studio page, in order, of the given names."""
        calls = (self.studio_state(port) or {}).get("callbacks", [])
        return [(c["name"], c["args"]) for c in calls if c["name"] in names]

    def click(self, x, y):
        self.run(["xdotool", "mousemove", str(x), str(y), "click", "1"])

    def windows(self, name="Korvo"):
        """Ids of the visible windows whose title is exactly `name`."""
        r = self.run(["xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"])
        return r.stdout.split()

    def window_with_role(self, role, name="Korvo"):
        """The visible window titled `name` whose WM_WINDOW_ROLE is `role` (the shell's window label)."""
        for w in self.windows(name):
            if '"%s"' % role in self.run(["xprop", "-id", w, "WM_WINDOW_ROLE"]).stdout:
                return w
        return None

    def geometry(self, window):
        """(x, y, width, height) of a window's client area, from xwininfo."""
        out = self.run(["xwininfo", "-id", window]).stdout
        fields = {}
        for line in out.splitlines():
            if ":" in line:
                k, v = line.strip().split(":", 1)
                fields[k.strip()] = v.strip()
        return (int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]),
                int(fields["Width"]), int(fields["Height"]))

    def start_trayer(self):
        """A system tray (XEmbed) at the top right of the screen; returns once it owns the tray selection."""
        p = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                              "--height", "24", "--SetDockType", "true", "--transparent", "false"],
                             env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        if not wait_for(lambda: self.trayer_window(), 10):
            raise RuntimeError("trayer did not start")
        return p

    def trayer_window(self):
        """(x, y, width, height) of the tray's mapped window, or None."""
        for w in self.run(["xdotool", "search", "--onlyvisible", "--class", "trayer"]).stdout.split():
            try:
                return self.geometry(w)
            except (KeyError, ValueError):
                continue
        return None

    def tray_icon_centre(self, timeout=10):
        """The centre of the one icon in the tray, once it is embedded (the tray widens around it)."""
        area = wait_for(lambda: (lambda g: g if g and g[2] >= 16 else None)(self.trayer_window()), timeout)
        if not area:
            raise AssertionError("no icon was embedded in the tray")
        return area[0] + area[2] // 2, area[1] + area[3] // 2

    def start_sni_watcher(self, host=True, refuse=False):
        """A StatusNotifierWatcher on this desktop's session bus (one that refuses every item with
        refuse=True). Returns the process; its `items` list holds the items that registered with it."""
        argv = ["/usr/bin/python3", os.path.join(ROOT, "tests", "support", "sni_watcher.py")]
        if not host:
            argv.append("--no-host")
        if refuse:
            argv.append("--refuse")
        items = []

        def take(line):
            parts = line.split()
            if len(parts) == 3 and parts[0] == "item":
                items.append((parts[1], parts[2]))
        p = self.start_helper(argv, "the StatusNotifierWatcher", take)
        p.items = items
        return p

    def start_signal_listener(self, interface, member):
        """Listens on this desktop's session bus for the signal `interface`.`member` from anyone. Returns
        the process; its `seen` list holds each signal's arguments as GVariant text, in order."""
        script = ("import sys\nfrom gi.repository import Gio, GLib\n"
                  "bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)\n"
                  "bus.signal_subscribe(None, sys.argv[1], sys.argv[2], None, None, Gio.DBusSignalFlags.NONE,\n"
                  "    lambda *a: print(a[5].print_(False), flush=True))\n"
                  "bus.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'GetId',\n"
                  "    None, None, Gio.DBusCallFlags.NONE, 5000, None)\n"
                  "print('ready', flush=True)\nGLib.MainLoop().run()\n")
        seen = []
        p = self.start_helper(["/usr/bin/python3", "-c", script, interface, member], "the signal listener",
                              lambda line: seen.append(line.strip()))
        p.seen = seen
        return p

    def start_helper(self, argv, what, take):
        """Starts a helper on this desktop that prints "ready" first; each later line of its output goes
        to `take`, on a thread of its own. Returns the process."""
        p = subprocess.Popen(argv, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(p)
        if p.stdout.readline().strip() != "ready":
            raise RuntimeError(what + " did not start")

        def read():
            try:
                for line in p.stdout:
                    take(line)
            except (OSError, ValueError):
                pass  # the desktop closed the pipe
        threading.Thread(target=read, daemon=True).start()
        return p

    def gdbus(self, *args):
        """gdbus on this desktop's session bus; its output (GVariant text), or raises with its error."""
        r = self.run(["gdbus", *args])
        if r.returncode != 0:
            raise RuntimeError("gdbus %s: %s" % (" ".join(args), r.stderr.strip()))
        return r.stdout.strip()

    def screenshot(self, name):
        """Saves the whole screen as build/screenshots/`name`; returns the file's path."""
        path = screenshot_path(name)
        self.run(["import", "-window", "root", path])
        return path

    def wait_for_text(self, name, *wanted, timeout=15):
        """Screenshots (to build/screenshots/`name`) until every wanted text can be read on the screen
        (the web process paints on its own schedule); returns the last text read."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.read_text(self.screenshot(name))
            if all(w in text for w in wanted) or time.monotonic() > deadline:
                return text
            time.sleep(0.2)

    def read_text(self, png, crop=None):
        """What a person would read on the screenshot, or on the (x, y, width, height) part of it (OCR)."""
        return read_text(png, crop)


def read_text(png, crop=None):
    """OCR of a screenshot: scaled up and grey, which reads small interface text far better."""
    prepared = png + ".ocr.png"
    args = ["convert", png]
    if crop:
        # A margin of background around the part keeps the reader from taking its edges for text.
        args += ["-crop", "%dx%d+%d+%d" % (crop[2], crop[3], crop[0], crop[1]), "+repage",
                 "-bordercolor", "#f6f7f9", "-border", "20"]
    subprocess.run(args + ["-resize", "200%", "-colorspace", "Gray", prepared], check=True, timeout=60)
    # A cropped part is one block of text; a whole screen is laid out like a page.
    psm = "6" if crop else "3"
    # One thread: tesseract's own threads only slow it down beside the other test groups' work.
    env = dict(os.environ, OMP_THREAD_LIMIT="1")
    r = subprocess.run(["tesseract", prepared, "-", "--psm", psm], capture_output=True, text=True, timeout=60,
                       env=env)
    os.remove(prepared)
    return " ".join(r.stdout.split())


def stderr_of(proc):
    with open(proc.stderr_path, encoding="utf-8", errors="replace") as f:
        return f.read()


def opened(shell):
    """What a shell started with record_opens has handed to the desktop to open so far, in order."""
    if not os.path.exists(shell.open_log):
        return []
    with open(shell.open_log, encoding="utf-8") as f:
        return f.read().splitlines()


def studio_stopped(port, timeout):
    """True once nothing answers on the Studio's port any more, False when it still does after `timeout`."""
    return bool(wait_for(lambda: http_json(port, "GET", "/test/state", timeout=1) is None, timeout))


def window_origin(name):
    """Screen position of the client area of the visible window titled `name` on $DISPLAY."""
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"],
                         capture_output=True, text=True).stdout.split()
    out = subprocess.run(["xwininfo", "-id", ids[0]], capture_output=True, text=True).stdout
    fields = dict(line.strip().split(":", 1) for line in out.splitlines() if ":" in line)
    return int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"])


def ocr_command(argv):
    """python3 tests/support/desktop.py ocr PNG [X Y W H [WINDOW]]: prints the text read (used by the C++ tests).
    With WINDOW, the crop is given in that window's client coordinates."""
    crop = tuple(int(v) for v in argv[1:5]) if len(argv) >= 5 else None
    if crop and len(argv) >= 6:
        ox, oy = window_origin(argv[5])
        crop = (crop[0] + ox, crop[1] + oy, crop[2], crop[3])
    print(read_text(argv[0], crop))
    return 0


def main(argv):
    if argv[:1] == ["ocr"]:
        return ocr_command(argv[1:])
    size = "1280x800"
    if argv[:1] == ["--size"]:
        size, argv = argv[1], argv[2:]
    if argv[:1] == ["--"]:
        argv = argv[1:]
    with Desktop(size) as d:
        env = dict(os.environ)
        env.update(d.env)
        env["KORVO_E2E_TMP"] = d.tmp
        # A program that takes screenshots puts them with the others, never in the working folder.
        env.setdefault("KORVO_SCREENSHOTS", SCREENSHOTS)
        os.makedirs(env["KORVO_SCREENSHOTS"], exist_ok=True)
        return subprocess.run(argv, env=env).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
