"""A private sound server for end-to-end tests: PulseAudio with a silent output ("korvo_null", 16 kHz
mono) and a microphone ("korvo_mic") that records whatever is played into that output; both are the
defaults. The same set-up as pulse_server.h for the C++ tests.

    with PulseServer(folder) as pulse:
        shell = desktop.start_korvo(env=pulse.env)
        pulse.play("/usr/share/pocketsphinx/test/data/goforward.raw")
"""
import array
import math
import os
import signal
import subprocess
import time


class PulseServer:
    """Starts the daemon in its own folders under `folder` and waits until it answers; raises
    RuntimeError (with the daemon's log) when it does not. `env` holds what a program under test
    needs to use it (PULSE_SERVER, and PULSE_COOKIE so the client writes no cookie into a real home)."""

    def __init__(self, folder):
        folder = os.path.abspath(folder)
        runtime, home = os.path.join(folder, "runtime"), os.path.join(folder, "home")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        os.makedirs(home, exist_ok=True)
        socket_path = os.path.join(runtime, "native")
        if len(socket_path) >= 108:
            raise RuntimeError("the sound server's socket path is too long: " + socket_path)
        self.server = "unix:" + socket_path
        self.env = {"PULSE_SERVER": self.server, "PULSE_COOKIE": os.path.join(folder, "cookie")}
        self.log_path = os.path.join(folder, "pulseaudio.log")
        script = os.path.join(folder, "server.pa")
        with open(script, "w") as f:
            f.write("load-module module-native-protocol-unix socket=%s auth-anonymous=1\n" % socket_path
                    + "load-module module-null-sink sink_name=korvo_null rate=16000 channels=1\n"
                    + "load-module module-virtual-source source_name=korvo_mic master=korvo_null.monitor\n"
                    + "set-default-sink korvo_null\n"
                    + "set-default-source korvo_mic\n")

        # The daemon's own environment: home, runtime and state inside the folder, no display, and a
        # session bus address that leads nowhere, so it never registers on a real desktop's bus.
        daemon_env = {k: v for k, v in os.environ.items()
                      if k not in ("HOME", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS")
                      and not k.startswith(("XDG_", "PULSE_"))}
        daemon_env.update({
            "HOME": home,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "PULSE_RUNTIME_PATH": runtime,
            "PULSE_STATE_PATH": os.path.join(folder, "state"),
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(folder, "no-session-bus"),
        })
        with open(self.log_path, "wb") as log:
            # Root runs it too: --system=no keeps it a per-user daemon.
            self.proc = subprocess.Popen(
                ["pulseaudio", "-n", "--daemonize=no", "--system=no", "--exit-idle-time=-1", "--disallow-exit",
                 "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-target=stderr", "-F", script],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=daemon_env)
        deadline = time.monotonic() + 15
        while not self._answers():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                with open(self.log_path, errors="replace") as f:
                    raise RuntimeError("the private sound server did not start:\n" + f.read())
            time.sleep(0.05)

    def _answers(self):
        return subprocess.run(["pactl", "--server=" + self.server, "info"], env=self._client_env(),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    def _client_env(self):
        return dict(os.environ, **self.env)

    def play(self, path, raw=True):
        """Plays a file into the silent output and returns once it has been played out: raw 16 kHz mono
        s16le samples, or a WAV file (raw=False). True when paplay succeeded."""
        argv = ["paplay", "--server=" + self.server, "--device=korvo_null", "--latency-msec=100"]
        if raw:
            argv += ["--raw", "--format=s16le", "--rate=16000", "--channels=1"]
        argv.append(str(path))
        return subprocess.run(argv, env=self._client_env(), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0

    def record(self, path):
        """Starts recording what the silent output plays (its monitor) into `path` as raw 16 kHz mono
        s16le samples; returns a Recording to stop."""
        argv = ["parec", "--server=" + self.server, "--device=korvo_null.monitor", "--latency-msec=20",
                "--raw", "--format=s16le", "--rate=16000", "--channels=1", str(path)]
        return Recording(subprocess.Popen(argv, env=self._client_env(), stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL), path)

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Recording:
    """What the monitor heard, in 50 ms windows: a window is sound when its RMS level is above a
    quiet hiss."""
    WINDOW = 800  # samples: 50 ms at 16 kHz

    def __init__(self, proc, path):
        self.proc, self.path = proc, path

    def windows(self, threshold=200):
        samples = array.array("h")
        with open(self.path, "rb") as f:
            data = f.read()
        samples.frombytes(data[: len(data) // 2 * 2])
        flags = []
        for start in range(0, len(samples) - self.WINDOW + 1, self.WINDOW):
            chunk = samples[start:start + self.WINDOW]
            flags.append(math.sqrt(sum(x * x for x in chunk) / len(chunk)) > threshold)
        return flags

    def sound_seconds(self):
        return sum(self.windows()) * self.WINDOW / 16000.0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
