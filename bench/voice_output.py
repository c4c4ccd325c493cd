"""Voice output: how soon an answer is heard. The time from `korvo_voice_speak` (sent from the Studio page
through the stand-in's control endpoint) to the first sound on the output, against the same sentence said by
`espeak-ng --stdout TEXT | paplay`, started as processes at the same moment. Both speak with the same system
voice (American English) into the same private PulseAudio null sink.

How the first sound is found: `parec` records the sink's monitor all the time (20 ms latency, 16 kHz mono);
the recording's length when the request is made marks its start, and the first 10 ms window above a quiet
level after that mark is the first frame heard. Both sides carry the same recording delay.

Then what a burst of quiet requests leaves behind: 200 pairs of `korvo_voice_speak` and `korvo_voice_quiet`
sent by the page without waiting for the replies, as a page that is cut short again and again sends them; how
long after the last reply the page's voice events go on, and how soon a new answer is heard then. A quiet
request voids every speak request queued before it, so nothing of the burst should be said after it.

usage: /usr/bin/python3 bench/voice_output.py [runs]     (default 15; KORVO_BUILD_DIR picks the build folder)
"""
import array
import json
import math
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from desktop import Desktop, http_json, stderr_of, wait_for  # noqa: E402
from pulse import PulseServer  # noqa: E402

TEXT = "Your website is ready. Open it from the preview button."
WINDOW = 160  # samples: 10 ms at 16 kHz


def samples_of(path):
    samples = array.array("h")
    with open(path, "rb") as f:
        data = f.read()
    samples.frombytes(data[: len(data) // 2 * 2])
    return samples


def first_sound_after(path, start_sample, timeout=10):
    """Seconds from `start_sample` to the first loud window, waiting for the recording to reach it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        samples = samples_of(path)
        for start in range(start_sample, len(samples) - WINDOW + 1, WINDOW):
            chunk = samples[start:start + WINDOW]
            if math.sqrt(sum(x * x for x in chunk) / WINDOW) > 300:
                return (start - start_sample) / 16000.0
        time.sleep(0.05)
    raise RuntimeError("no sound was heard")


def wait_quiet(path, seconds=0.4):
    """Waits until the last `seconds` of the recording are silent."""
    need = int(seconds * 16000)
    while True:
        samples = samples_of(path)
        tail = samples[-need:]
        if len(samples) > need and max(abs(x) for x in tail) < 300:
            return
        time.sleep(0.05)


BURST_PAIRS = 200


def quiet_burst(shell, path):
    """After BURST_PAIRS speak/quiet pairs: (ms from the last pair's reply until the page's voice events stop,
    "speaking" events the page heard, ms from a new answer's request to its first sound)."""
    def invoke(cmd, args=None):
        reply = http_json(shell.port, "POST", "/test/invoke", {"page": "main", "cmd": cmd, "args": args or {}})
        if not reply or not reply.get("ok"):
            raise RuntimeError("%s answered %r\n%s" % (cmd, reply, stderr_of(shell)))

    def events():
        state = http_json(shell.port, "GET", "/test/state")
        return [c["args"][0]["kind"] for c in state["callbacks"] if c["name"] == "korvoVoiceHeard"]

    http_json(shell.port, "DELETE", "/test/callbacks")
    # The page sends every pair without waiting for the replies, and waits for them all at the end.
    script = ("(async () => { const calls = []; for (let i = 0; i < %d; i++) {"
              " calls.push(window.__korvoInvoke('korvo_voice_speak', {text: %s, lang: 'en-US'}));"
              " calls.push(window.__korvoInvoke('korvo_voice_quiet', {})); }"
              " await Promise.all(calls); return true; })()" % (BURST_PAIRS, json.dumps(TEXT)))
    reply = http_json(shell.port, "POST", "/test/eval", {"page": "main", "script": script}, timeout=30)
    if reply != {"ok": True, "value": True}:
        raise RuntimeError("the burst answered %r\n%s" % (reply, stderr_of(shell)))
    sent = time.monotonic()
    # The events have stopped once nothing new arrives for 2 s.
    count, last_change = len(events()), time.monotonic()
    while time.monotonic() - last_change < 2:
        time.sleep(0.02)
        now = len(events())
        if now != count:
            count, last_change = now, time.monotonic()
    went_on = max(0.0, last_change - sent)
    speaking = events().count("speaking")

    wait_quiet(path)
    mark = os.path.getsize(path) // 2
    invoke("korvo_voice_speak", {"text": TEXT, "lang": "en-US"})
    return went_on * 1000, speaking, first_sound_after(path, mark) * 1000


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    shell_times, pipe_times = [], []
    with Desktop() as d, PulseServer(os.path.join(d.tmp, "pulse")) as pulse:
        shell = d.start_with_studio_page(env=pulse.env)
        path = os.path.join(d.tmp, "monitor.raw")
        recording = pulse.record(path)
        try:
            if not wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 16000, 10):
                raise RuntimeError("the monitor is not being recorded")
            env = dict(os.environ, **pulse.env)
            # One request first: the speech worker, the voice list and the sound stream are made once a run.
            http_json(shell.port, "POST", "/test/invoke", {"page": "main", "cmd": "korvo_voice_speak",
                                                           "args": {"text": TEXT, "lang": "en-US"}})
            time.sleep(0.3)
            wait_quiet(path)
            for _ in range(runs):
                mark = os.path.getsize(path) // 2
                reply = http_json(shell.port, "POST", "/test/invoke", {"page": "main", "cmd": "korvo_voice_speak",
                                                                       "args": {"text": TEXT, "lang": "en-US"}})
                if reply != {"ok": True, "value": True}:
                    raise RuntimeError("korvo_voice_speak answered %r\n%s" % (reply, stderr_of(shell)))
                shell_times.append(first_sound_after(path, mark))
                time.sleep(0.3)
                wait_quiet(path)

                mark = os.path.getsize(path) // 2
                subprocess.Popen(["sh", "-c", 'espeak-ng -v en-us --stdout "$1" | paplay --server="$2" '
                                  '--device=korvo_null --latency-msec=20', "sh", TEXT, pulse.server], env=env)
                pipe_times.append(first_sound_after(path, mark))
                time.sleep(0.3)
                wait_quiet(path)
            burst = quiet_burst(shell, path)
        finally:
            recording.stop()

    def show(name, values):
        print("%-44s median %6.1f ms  p90 %6.1f ms  (n=%d)" % (
            name, statistics.median(values) * 1000, sorted(values)[int(len(values) * 0.9) - 1] * 1000, len(values)))

    show("korvo_voice_speak to first sound", shell_times)
    show("espeak-ng --stdout | paplay to first sound", pipe_times)
    print("ratio (shell / pipeline, medians): %.2fx" % (statistics.median(shell_times) / statistics.median(pipe_times)))
    print("after %d speak/quiet pairs: voice events went on for %.0f ms (%d \"speaking\"); a new answer was then "
          "first heard after %.1f ms" % (BURST_PAIRS, burst[0], burst[1], burst[2]))


if __name__ == "__main__":
    main()
