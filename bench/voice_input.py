"""Voice input: the shell's two recognition paths against the command-line tools of the libraries they are
built on, on the same 30 s clip, and what listening to silence costs the idle shell.

The clip: the five LibriVox readings of pocketsphinx's test data one after the other, padded with silence to
exactly 30 s (16 kHz mono, 16-bit), as a WAV file for the tools and as raw samples for the shell's programs.

1. Speech model. A model with the architecture of the one Korvo downloads (the small multilingual model) and
   random weights is generated (tests/support/make_whisper_model.py --dims production) and quantized to q5_1
   with whisper-quantize, the downloaded model's type. Its decoder is wired to say a fixed passage of 80 tokens,
   about what 30 s of reading gives, so that both programs decode the same text of a realistic length whatever
   the random encoder makes of the audio (random weights alone decode garbage up to the length limit).
   - shell: bench/whisper_transcribe: the shell's `open_speech_model` (the digest check and the load, reported
     apart), then `transcribe` on the clip with the tag "en", timed around the call.
   - whisper-cli with the same settings: threads min(8, cores), greedy with best-of 1, no timestamps, language
     en, the shell's English prompt (as whisper_transcribe reports it), no GPU, no flash attention, no text
     carried between windows (its default). Its time is its own report: total time minus load time, that is
     making its decoding state, reading the clip and the run; the same work as one `transcribe` call, which
     makes a decoding state every time.
   The two take turns, run by run. Real-time factor: processing time / 30 s.
2. Dictation. bench/dictation_decode: the shell's pocketsphinx decoder fed the clip in 100 ms pieces, as a
   listening session feeds it from the microphone (begin to end timed inside; making the decoder reported
   apart), against `pocketsphinx_continuous -infile` on the same clip with the same model files; its decoding
   time is its wall time minus the median wall time of the same command on an empty clip (start, model load,
   exit). Each run is a fresh process on both sides.
3. Listening to silence. The real shell with the stand-in Studio on a private desktop and a private PulseAudio
   whose microphone hears only silence: the shell process's CPU time (utime + stime of /proc/PID/stat) over
   10 s idle, then over 10 s of a listening session (`korvo_voice_config` ready in en-US, then
   `korvo_voice_start`: dictation), as percent of one core. Listening runs in the shell process; its web
   processes are left out.

4. The first listening session of a run. The real shell, started afresh for each run on a private desktop and
   sound server, with the speech model of part 1 in its models folder: the time from `korvo_voice_start` (in
   Hindi, which listens with the speech model) until the page hears "start". The first session of a run checks
   the model before loading it, unless an earlier run's matching check is noted beside it
   (ggml-small-q5_1.checked): "checked" runs remove the note first, as every run did before the note was kept;
   "noted" runs find the note the run before them left. The two take turns; the model file stays in the page
   cache throughout.

Timings need a quiet machine: whisper.cpp's threads wait for each other at every step, so other busy programs
slow it far more than their share. The load average at the start and at the end is printed with the results.

usage: /usr/bin/python3 bench/voice_input.py [runs]     (default 5; builds nothing: build korvo and the bench
       targets dictation_decode and whisper_transcribe first; KORVO_BUILD_DIR picks the build folder)
"""
import hashlib
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from desktop import BUILD, KORVO, Desktop, http_json, stderr_of, wait_for  # noqa: E402
from processes import cpu_ticks, proc_file  # noqa: E402
from pulse import PulseServer  # noqa: E402

WHISPER_BIN = os.path.join(ROOT, "deps", "whisper", "bin")
MAKE_MODEL = os.path.join(ROOT, "tests", "support", "make_whisper_model.py")
LIBRIVOX = "/usr/share/pocketsphinx/test/data/librivox"
SPHINX_MODEL = "/usr/share/pocketsphinx/model/en-us"
CLIP_SECONDS = 30
RATE = 16000
# What the generated model says: the clip's reading, each token once (the decoder is wired token to token),
# followed by the next sentences of the book, 80 tokens in all.
PASSAGE = ("And Mr. John Dashwood had then leisure to consider how much there might be prudently in his power to "
           "do for them. He was not an ill-disposed young man, unless to be rather cold-hearted and rather selfish "
           "is to be ill-disposed. Had he married a more amiable woman, he might have been made still more "
           "respectable than he was. He might even have been made amiable himself; for he was very young when "
           "married, and very fond of his wife. But Mrs. John Dashwood was a strong caricature of himself; more "
           "narrow-minded and selfish. When he gave his promise to his father, he meditated within himself to "
           "increase the fortunes of his sisters by the present of a thousand pounds a-piece. He then really "
           "thought himself equal to it.")
SAID_TOKENS = 80
THREADS = min(8, os.cpu_count() or 4)


def said_tokens():
    tokens = []
    for token in re.findall(r" ?[A-Za-z]+|[.,;-]", PASSAGE):
        if token not in tokens:
            tokens.append(token)
    return tokens[:SAID_TOKENS]


def run(argv, **kw):
    r = subprocess.run(argv, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (os.path.basename(argv[0]), r.returncode, r.stderr[-2000:]))
    return r


def folded(text):
    return " ".join(text.split())


def make_clips(tmp):
    """clip.wav and clip.raw (the same 30 s), and empty.wav (no samples)."""
    parts = sorted(os.path.join(LIBRIVOX, f) for f in os.listdir(LIBRIVOX) if f.endswith(".wav"))
    spoken = sum(int(run(["soxi", "-s", p]).stdout) for p in parts)
    wanted = CLIP_SECONDS * RATE
    fit = ["pad", "0", "%ds" % (wanted - spoken)] if spoken < wanted else ["trim", "0", "%ds" % wanted]
    wav, raw, empty = (os.path.join(tmp, n) for n in ("clip.wav", "clip.raw", "empty.wav"))
    run(["sox", *parts, "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed-integer", wav, *fit])
    run(["sox", wav, "-t", "raw", raw])
    run(["sox", "-n", "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed-integer", empty, "trim", "0", "0"])
    if os.path.getsize(raw) != wanted * 2:
        raise RuntimeError("the clip is %d bytes, not %d" % (os.path.getsize(raw), wanted * 2))
    return wav, raw, empty, spoken / RATE


# ---- 1. speech model ----

def make_model(tmp):
    """The models folder holding the quantized model, and the pin the shell checks it against."""
    f16 = os.path.join(tmp, "production-f16.bin")
    argv = ["/usr/bin/python3", MAKE_MODEL, f16, "--dims", "production"]
    for token in said_tokens():
        argv += ["--say", token]
    run(argv)
    folder = os.path.join(tmp, "speech-models")
    os.makedirs(folder)
    model = os.path.join(folder, "ggml-small-q5_1.bin")
    run([os.path.join(WHISPER_BIN, "whisper-quantize"), f16, model, "q5_1"])
    os.remove(f16)
    digest = hashlib.sha256()
    with open(model, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return folder, model, "%d:%s" % (os.path.getsize(model), digest.hexdigest())


class ShellTranscriber:
    """bench/whisper_transcribe, kept running: the model is opened once, as in the shell, and each turn
    transcribes the clip once."""

    def __init__(self, folder, raw, pin):
        env = dict(os.environ, KORVO_TEST_SPEECH_MODEL_PIN=pin)
        self.proc = subprocess.Popen([os.path.join(BUILD, "bench", "whisper_transcribe"), folder, raw, "en"],
                                     env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        # The shell's language code and prompt for "en", which whisper-cli is given too.
        self.language = self._field("language")
        self.prompt = self._field("prompt")
        self.load_ms = float(self._field("load_ms"))

    def _field(self, name):
        line = self.proc.stdout.readline()
        if not line.startswith(name + " "):
            self.proc.kill()
            raise RuntimeError("whisper_transcribe: expected %s, got %r" % (name, line))
        return line[len(name) + 1:].rstrip("\n")

    def transcribe(self):
        self.proc.stdin.write("run\n")
        self.proc.stdin.flush()
        ms = float(self._field("run_ms"))
        return ms, self._field("text")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)


def whisper_cli(model, wav, language, prompt):
    """(processing ms = total - load, load ms, encode ms, decode ms, text) of one whisper-cli run."""
    r = run([os.path.join(WHISPER_BIN, "whisper-cli"), "-m", model, "-f", wav, "-t", str(THREADS), "-bs", "1",
             "-bo", "1", "-nt", "-l", language, "--prompt", prompt, "-ng", "-nfa"])
    times = dict(re.findall(r"whisper_print_timings:\s+(\w+) time =\s+([\d.]+) ms", r.stderr))
    if not {"load", "total", "encode", "decode"} <= times.keys():
        raise RuntimeError("whisper-cli printed no timings:\n" + r.stderr[-2000:])
    t = {k: float(v) for k, v in times.items()}
    decoding = t["decode"] + t.get("batchd", 0) + t.get("prompt", 0)
    return t["total"] - t["load"], t["load"], t["encode"], decoding, folded(r.stdout)


def speech_model(tmp, wav, raw, runs):
    folder, model, pin = make_model(tmp)
    shell = ShellTranscriber(folder, raw, pin)
    shell_ms, tool_ms, tool_load, tool_encode, tool_decode, texts = [], [], [], [], [], set()
    try:
        for _ in range(runs):
            ms, text = shell.transcribe()
            shell_ms.append(ms)
            texts.add(("shell", text))
            ms, load, encode, decode, text = whisper_cli(model, wav, shell.language, shell.prompt)
            tool_ms.append(ms)
            tool_load.append(load)
            tool_encode.append(encode)
            tool_decode.append(decode)
            texts.add(("whisper-cli", text))
    finally:
        shell.close()
    return {"shell": shell_ms, "tool": tool_ms, "shell_load": shell.load_ms, "tool_load": statistics.median(tool_load),
            "tool_encode": statistics.median(tool_encode), "tool_decode": statistics.median(tool_decode),
            "texts": texts, "said": folded("".join(said_tokens())), "prompt": shell.prompt, "pin": pin}


# ---- 2. dictation ----

def sphinx_continuous(wav):
    argv = ["pocketsphinx_continuous", "-infile", wav, "-hmm", os.path.join(SPHINX_MODEL, "en-us"),
            "-lm", os.path.join(SPHINX_MODEL, "en-us.lm.bin"),
            "-dict", os.path.join(SPHINX_MODEL, "cmudict-en-us.dict"),
            "-samprate", str(RATE), "-logfn", "/dev/null"]
    start = time.monotonic()
    r = run(argv)
    return (time.monotonic() - start) * 1000, folded(r.stdout)


def shell_dictation(raw):
    r = run([os.path.join(BUILD, "bench", "dictation_decode"), raw])
    fields = dict(line.split(" ", 1) for line in r.stdout.splitlines() if " " in line)
    return float(fields["decode_ms"]), float(fields["load_ms"]), folded(fields.get("text", ""))


def dictation(wav, raw, empty, runs):
    shell_ms, shell_load, tool_wall, tool_empty, texts = [], [], [], [], set()
    for _ in range(runs):
        ms, load, text = shell_dictation(raw)
        shell_ms.append(ms)
        shell_load.append(load)
        texts.add(("shell", text))
        ms, text = sphinx_continuous(wav)
        tool_wall.append(ms)
        texts.add(("pocketsphinx_continuous", text))
        tool_empty.append(sphinx_continuous(empty)[0])
    base = statistics.median(tool_empty)
    return {"shell": shell_ms, "tool": [w - base for w in tool_wall], "shell_load": statistics.median(shell_load),
            "tool_load": base, "texts": texts}


# ---- 3. listening to silence ----

def cpu_seconds(pid):
    stat = proc_file(pid, "stat")
    if stat is None:
        raise RuntimeError("the shell ended")
    return cpu_ticks(stat) / os.sysconf("SC_CLK_TCK")


def cpu_percent(pid, seconds):
    before, start = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return 100.0 * (cpu_seconds(pid) - before) / (time.monotonic() - start)


def invoke(shell, cmd, args=None):
    """The main page calls `cmd`; an error or a refusal ends the benchmark."""
    reply = http_json(shell.port, "POST", "/test/invoke", {"page": "main", "cmd": cmd, "args": args or {}},
                      timeout=30)
    if not reply or not reply.get("ok"):
        raise RuntimeError("%s: %r\n%s" % (cmd, reply, stderr_of(shell)))


def heard(d, shell):
    """The kinds of the voice events the page heard, in order."""
    return [args[0]["kind"] for _, args in d.callbacks(shell.port, "korvoVoiceHeard")]


def listening(seconds=10):
    with Desktop() as d, PulseServer(os.path.join(d.tmp, "pulse")) as pulse:
        shell = d.start_with_studio_page(env=pulse.env)
        invoke(shell, "korvo_voice_config", {"lang": "en-US", "ready": True})
        time.sleep(3)  # the page's own start-up work settles
        idle = cpu_percent(shell.pid, seconds)
        invoke(shell, "korvo_voice_start", {"lang": "en-US"})
        if not wait_for(lambda: "start" in heard(d, shell), 15):
            raise RuntimeError("listening did not start:\n" + stderr_of(shell))
        time.sleep(0.5)
        busy = cpu_percent(shell.pid, seconds)
        after = heard(d, shell)
        invoke(shell, "korvo_voice_cancel")
        if after != ["start"]:
            raise RuntimeError("the session heard more than silence, or ended: %r" % after)
    return idle, busy


# ---- 4. the first listening session of a run ----

def first_session(model, pin, runs):
    """Seconds from korvo_voice_start to "start" in the first session of fresh shells: (checked, noted)."""
    checked, noted = [], []
    with Desktop() as d, PulseServer(os.path.join(d.tmp, "pulse")) as pulse:
        folder = os.path.join(d.home, ".local", "share", "app.korvo.desktop", "speech-models")
        os.makedirs(folder)
        placed = os.path.join(folder, os.path.basename(model))
        os.link(model, placed)  # the same file: its identity, and the page cache, carry over
        note = os.path.join(folder, "ggml-small-q5_1.checked")
        env = dict(pulse.env, KORVO_TEST_SPEECH_MODEL_PIN=pin)
        for _ in range(runs):
            for times, keep_note in ((checked, False), (noted, True)):
                if not keep_note and os.path.exists(note):
                    os.remove(note)
                shell = d.start_with_studio_page(env=env)
                try:
                    time.sleep(1)  # the page's own start-up work settles
                    start = time.monotonic()
                    invoke(shell, "korvo_voice_start", {"lang": "hi"})
                    if not wait_for(lambda: "start" in heard(d, shell), 30, interval=0.01):
                        raise RuntimeError("listening did not start:\n" + stderr_of(shell))
                    times.append(time.monotonic() - start)
                    invoke(shell, "korvo_voice_cancel")
                finally:
                    shell.terminate()
                    shell.wait(30)
                if not os.path.exists(note):
                    raise RuntimeError("the shell noted no check beside the model")
    return checked, noted


# ---- summary ----

def text_report(name, texts):
    by = {}
    for who, text in texts:
        by.setdefault(who, set()).add(text)
    lines = []
    for who, seen in by.items():
        for text in sorted(seen):
            lines.append("  %-24s %s" % (who + ":", text))
    same = len(set(t for _, t in texts)) == 1
    return "%s texts: %s\n%s" % (name, "the same in every run of both" if same else "DIFFER", "\n".join(lines))


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    for program in (KORVO, os.path.join(BUILD, "bench", "whisper_transcribe"),
                    os.path.join(BUILD, "bench", "dictation_decode")):
        if not os.path.exists(program):
            sys.exit("%s is missing: build korvo, dictation_decode and whisper_transcribe in %s first"
                     % (program, BUILD))
    load_at_start = os.getloadavg()[0]
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="korvo-voice-bench-") as tmp:
        wav, raw, empty, spoken = make_clips(tmp)
        sm = speech_model(tmp, wav, raw, runs)
        dc = dictation(wav, raw, empty, runs)
        checked, noted = first_session(os.path.join(tmp, "speech-models", "ggml-small-q5_1.bin"), sm["pin"],
                                       runs)
    idle, busy = listening()

    med = statistics.median
    ms = lambda v: "%.1f ms" % v  # noqa: E731
    print("voice input: %d runs each, medians; a %d s clip (%.1f s of reading, then silence); %d threads"
          % (runs, CLIP_SECONDS, spoken, THREADS))
    load_at_end = os.getloadavg()[0]
    print("load average %.2f at the start and %.2f at the end on %d logical processors; %.0f s in all"
          % (load_at_start, load_at_end, os.cpu_count(), time.monotonic() - started))
    if max(load_at_start, load_at_end) > os.cpu_count() / 2:
        print("WARNING: the machine was busy; whisper.cpp's timings suffer most from that")
    print()
    print("%-36s %16s %16s %6s  %s" % ("", "shell", "tool", "ratio", "goal"))
    rows = [("speech model: transcribe 30 s", sm, 1.05), ("dictation: decode 30 s", dc, 1.1)]
    for label, r, goal in rows:
        s, t = med(r["shell"]), med(r["tool"])
        print("%-36s %16s %16s %6.2f  <= %g, %s" % (label, ms(s), ms(t), s / t, goal,
                                                    "met" if s / t <= goal else "NOT met"))
        spread = lambda v: "%.0f to %.0f" % (min(v), max(v))  # noqa: E731
        print("%-36s %16s %16s" % ("  fastest to slowest run (ms)", spread(r["shell"]), spread(r["tool"])))
        print("%-36s %16.3f %16.3f" % ("  real-time factor (time / 30 s)", s / 1000 / CLIP_SECONDS,
                                        t / 1000 / CLIP_SECONDS))
        print("%-36s %16s %16s" % ("  loading, not timed above", ms(r["shell_load"]), ms(r["tool_load"])))
        if r is sm:
            print("%-36s %16s %16s" % ("  whisper-cli's own encode, decoding", "",
                                       "%.0f, %.0f ms" % (sm["tool_encode"], sm["tool_decode"])))
    print("(tools: whisper-cli, its total time minus its load time; pocketsphinx_continuous, its wall time minus")
    print(" its median wall time on an empty clip, which is its loading. The shell's loading of the speech model")
    print(" includes the SHA-256 check of the file.)")
    print()
    print("first listening session of a run, korvo_voice_start to \"start\" (speech model, %d MB):"
          % (int(sm["pin"].split(":")[0]) // 1000000))
    print("  model checked first (as every run was before the check was noted) %s  (%s)"
          % (ms(med(checked) * 1000), ", ".join("%.0f" % (t * 1000) for t in checked)))
    print("  check noted by an earlier run                                       %s  (%s)"
          % (ms(med(noted) * 1000), ", ".join("%.0f" % (t * 1000) for t in noted)))
    print()
    print("listening to silence, shell process CPU (%% of one core): idle %.2f %%, listening %.2f %% (+%.2f)"
          % (idle, busy, busy - idle))
    print()
    said = sm["said"]
    decoded = {t for _, t in sm["texts"]}
    print("speech model: the wired decoder's passage %s; prompt %r" % (
        "was decoded by both" if decoded == {said} else "was NOT what they decoded", sm["prompt"]))
    print(text_report("speech model", sm["texts"]))
    print(text_report("dictation", dc["texts"]))
    if len({t for _, t in dc["texts"]}) > 1:
        print("(the shell reads the decoder's speech flag after every 100 ms, pocketsphinx_continuous after every")
        print(" 2048 samples, so a pause can end an utterance at another moment and the next one starts elsewhere)")


if __name__ == "__main__":
    main()
