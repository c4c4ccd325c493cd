"""Voice input with the real shell: the Studio page's commands, speech played into a private sound server's
microphone, and the events the page hears."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop import Desktop, http_json, invoke, stderr_of, wait_for  # noqa: E402
from pulse import PulseServer  # noqa: E402

GO_FORWARD = "/usr/share/pocketsphinx/test/data/goforward.raw"
SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
MODEL_PATH = "/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-small-q5_1.bin"
MODEL_SIZE = 190085487


def heard(d, shell):
    return [args[0] for _, args in d.callbacks(shell.port, "korvoVoiceHeard")]


def kinds(events):
    return [e["kind"] for e in events]


class VoiceInput(unittest.TestCase):
    def test_dictation_hears_speech_played_into_the_microphone(self):
        with Desktop() as d, PulseServer(os.path.join(d.tmp, "pulse")) as pulse:
            shell = d.start_with_studio_page(env=pulse.env)
            self.assertEqual(invoke(shell, "korvo_voice_config", {"lang": "en-US", "ready": True}),
                             {"ok": True, "value": True})
            state = invoke(shell, "korvo_voice_state", {"lang": "en-US"})["value"]
            self.assertEqual((state["stt"], state["recognizer"], state["engine"]), ("ready", "system", "windows"))

            http_json(shell.port, "DELETE", "/test/callbacks")
            self.assertEqual(invoke(shell, "korvo_voice_start", {"lang": "en-US"}), {"ok": True, "value": True})
            self.assertTrue(wait_for(lambda: "start" in kinds(heard(d, shell)), 15), stderr_of(shell))
            self.assertTrue(pulse.play(GO_FORWARD))
            self.assertTrue(wait_for(lambda: "live" in kinds(heard(d, shell)), 15), stderr_of(shell))
            self.assertEqual(invoke(shell, "korvo_voice_stop", {"send": True}), {"ok": True, "value": True})
            self.assertTrue(wait_for(lambda: "done" in kinds(heard(d, shell)), 15), stderr_of(shell))

            events = heard(d, shell)
            self.assertEqual(events[0], {"kind": "start", "send": False, "source": "button"})
            self.assertEqual(events[-1], {"kind": "done", "text": "go forward ten meters", "send": True,
                                          "source": "button"})
            self.assertTrue(all(e["kind"] == "live" and e["text"] for e in events[1:-1]), events)
            # A state call and the events of a session are not news for standard error.
            self.assertNotIn("korvo-voice:", stderr_of(shell))

            # A cancelled session ends without a final text.
            http_json(shell.port, "DELETE", "/test/callbacks")
            invoke(shell, "korvo_voice_start", {"lang": "en-US"})
            self.assertTrue(wait_for(lambda: "start" in kinds(heard(d, shell)), 15))
            self.assertEqual(invoke(shell, "korvo_voice_cancel"), {"ok": True, "value": True})
            self.assertTrue(wait_for(lambda: "cancel" in kinds(heard(d, shell)), 15))
            self.assertNotIn("done", kinds(heard(d, shell)))

    def test_the_speech_model_gives_live_and_final_text(self):
        with Desktop() as d, PulseServer(os.path.join(d.tmp, "pulse")) as pulse:
            folder = os.path.join(d.home, ".local", "share", "app.korvo.desktop", "speech-models")
            os.makedirs(folder)
            # A small generated model that says "Hello world" whenever it hears anything; its size and
            # digest stand in for the real model's through the test-only pin.
            made = subprocess.run(["/usr/bin/python3", os.path.join(SUPPORT, "make_whisper_model.py"),
                                   os.path.join(folder, "ggml-small-q5_1.bin"), "--dims", "small",
                                   "--say", " Hello", "--say", " world"],
                                  capture_output=True, text=True, check=True)
            size, digest = made.stdout.split()
            env = dict(pulse.env, KORVO_TEST_SPEECH_MODEL_PIN="%s:%s" % (size, digest))
            shell = d.start_with_studio_page(env=env)
            state = invoke(shell, "korvo_voice_state", {"lang": "hi"})["value"]
            self.assertEqual((state["stt"], state["recognizer"], state["modelReady"]), ("ready", "whisper", True))

            http_json(shell.port, "DELETE", "/test/callbacks")
            self.assertEqual(invoke(shell, "korvo_voice_start", {"lang": "hi"}), {"ok": True, "value": True})
            self.assertTrue(wait_for(lambda: "start" in kinds(heard(d, shell)), 30), stderr_of(shell))
            self.assertTrue(pulse.play(GO_FORWARD))
            self.assertTrue(wait_for(lambda: "live" in kinds(heard(d, shell)), 30), stderr_of(shell))
            invoke(shell, "korvo_voice_stop", {"send": False})
            self.assertTrue(wait_for(lambda: "done" in kinds(heard(d, shell)), 60), stderr_of(shell))
            events = heard(d, shell)
            self.assertEqual(events[0], {"kind": "start", "send": False, "source": "button"})
            self.assertEqual(events[-1], {"kind": "done", "text": "Hello world", "send": False, "source": "button"})
            self.assertTrue(all(e == {"kind": "live", "text": "Hello world", "send": False, "source": "button"}
                                for e in events[1:-1]), events)

    def test_holding_the_shortcut_is_push_to_talk(self):
        with Desktop() as d, PulseServer(os.path.join(d.tmp, "pulse")) as pulse:
            shell = d.start_with_studio_page(env=pulse.env)
            self.assertTrue(wait_for(lambda: invoke(shell, "korvo_voice_state")["ok"], 15))
            http_json(shell.port, "DELETE", "/test/callbacks")
            # Not ready yet: a hold only explains, and its release ends nothing.
            d.run(["xdotool", "keydown", "super+alt+z"])
            time.sleep(1.2)
            d.run(["xdotool", "keyup", "super+alt+z"])
            self.assertTrue(wait_for(lambda: heard(d, shell), 15), stderr_of(shell))
            self.assertEqual(heard(d, shell), [{"kind": "explain", "send": False, "source": "shortcut"}])

            invoke(shell, "korvo_voice_config", {"lang": "en-US", "ready": True})
            http_json(shell.port, "DELETE", "/test/callbacks")
            d.run(["xdotool", "keydown", "super+alt+z"])
            self.assertTrue(wait_for(lambda: "start" in kinds(heard(d, shell)), 15), stderr_of(shell))
            self.assertTrue(pulse.play(GO_FORWARD))
            self.assertTrue(wait_for(lambda: "live" in kinds(heard(d, shell)), 15), stderr_of(shell))
            d.run(["xdotool", "keyup", "super+alt+z"])
            self.assertTrue(wait_for(lambda: "done" in kinds(heard(d, shell)), 15), stderr_of(shell))
            self.assertEqual(heard(d, shell)[-1], {"kind": "done", "text": "go forward ten meters", "send": True,
                                                   "source": "shortcut"})

    def test_what_the_page_hears_when_listening_cannot_start(self):
        with Desktop() as d, PulseServer(os.path.join(d.tmp, "pulse")) as pulse:
            shell = d.start_with_studio_page(env=pulse.env)
            # Hindi has no dictation model here and the speech model is not downloaded.
            state = invoke(shell, "korvo_voice_state", {"lang": "hi"})["value"]
            self.assertEqual({k: state[k] for k in ("stt", "recognizer", "modelReady", "modelPct")},
                             {"stt": "model-needed", "recognizer": "whisper", "modelReady": False, "modelPct": None})
            invoke(shell, "korvo_voice_start", {"lang": "hi"})
            self.assertTrue(wait_for(lambda: heard(d, shell), 15), stderr_of(shell))
            self.assertEqual(heard(d, shell)[0],
                             {"kind": "error", "text": "This language needs the speech model first. Download it "
                                                       "once from the mic or Settings → Voice.",
                              "send": False, "source": "button", "code": "model-needed"})
            self.assertEqual(invoke(shell, "korvo_voice_start", {"lang": "EN"}),
                             {"ok": False, "error": "That isn't a language Korvo knows."})
            # Stop and cancel without a session change nothing.
            self.assertEqual(invoke(shell, "korvo_voice_stop", {"send": True}), {"ok": True, "value": True})
            self.assertEqual(invoke(shell, "korvo_voice_cancel"), {"ok": True, "value": True})

        with Desktop() as d:
            missing = "unix:" + os.path.join(d.tmp, "no-sound-server")
            shell = d.start_with_studio_page(env={"PULSE_SERVER": missing})
            self.assertEqual(invoke(shell, "korvo_voice_state", {"lang": "en-US"})["value"]["stt"], "no-mic")
            invoke(shell, "korvo_voice_start", {"lang": "en-US"})
            self.assertTrue(wait_for(lambda: heard(d, shell), 15), stderr_of(shell))
            self.assertEqual(heard(d, shell)[0]["code"], "no-mic")
            self.assertEqual(heard(d, shell)[0]["text"], "No microphone was found. Plug one in, then hold the mic "
                                                         "again.")

    def test_the_model_download_reports_progress_and_keeps_no_file_that_does_not_match(self):
        with Desktop() as d:
            served = os.path.join(d.tmp, "served-model.bin")
            with open(served, "wb") as f:
                f.truncate(MODEL_SIZE)  # the right size, but not the model's digest
            server = subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "https_server.py"),
                                       "--route", MODEL_PATH + "=file:" + served],
                                      stdout=subprocess.PIPE, text=True)
            try:
                info = json.loads(server.stdout.readline())
                shell = d.start_with_studio_page(env={
                    "KORVO_TEST_DOWNLOAD_ORIGIN": "https://127.0.0.1:%d" % info["port"],
                    "KORVO_TEST_CA_FILE": info["ca"], "no_proxy": "127.0.0.1"})
                http_json(shell.port, "DELETE", "/test/callbacks")
                self.assertEqual(invoke(shell, "korvo_voice_model_get"), {"ok": True, "value": True})
                # A second request while the first runs is answered with an event, not a second download.
                self.assertEqual(invoke(shell, "korvo_voice_model_get"), {"ok": True, "value": True})
                self.assertTrue(wait_for(lambda: [e for e in heard(d, shell) if e["code"] == "failed" and
                                                  "checksum" in e.get("text", "")], 60), stderr_of(shell))
                events = heard(d, shell)
                self.assertIn({"kind": "model", "text": "The speech model is already downloading.", "send": False,
                               "source": "settings", "code": "failed"}, events)
                progress = [e["pct"] for e in events if e["code"] == "progress"]
                self.assertEqual(progress, sorted(set(progress)))
                self.assertEqual((progress[0] > 0, progress[-1]), (True, 100))
                self.assertEqual(events[-1], {"kind": "model", "text": "The download didn't match its checksum, "
                                                                      "so it wasn't kept.",
                                              "send": False, "source": "settings", "code": "failed"})
                folder = os.path.join(d.home, ".local", "share", "app.korvo.desktop", "speech-models")
                self.assertEqual(os.listdir(folder), [])
                state = invoke(shell, "korvo_voice_state", {"lang": "hi"})["value"]
                self.assertEqual((state["modelReady"], state["modelPct"], state["recognizer"]), (False, None, "whisper"))
            finally:
                server.terminate()
                server.wait()
                server.stdout.close()



def espeak_seconds(text, voice="en-us"):
    """How long the system voice takes to say `text`, from the header of espeak-ng's own WAV output."""
    wav = subprocess.run(["espeak-ng", "-v", voice, "--stdout", text], capture_output=True, check=True).stdout
    byte_rate = int.from_bytes(wav[28:32], "little")
    return (len(wav) - 44) / byte_rate


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class VoiceOutput(unittest.TestCase):
    LONG = " ".join(["Korvo reads this answer aloud, one sentence after another, until it is told to be quiet."] * 6)

    def test_an_answer_is_heard_and_quiet_cuts_it_short(self):
        with Desktop() as d, PulseServer(os.path.join(d.tmp, "pulse")) as pulse:
            shell = d.start_with_studio_page(env=pulse.env)
            recording = pulse.record(os.path.join(d.tmp, "heard.raw"))
            try:
                http_json(shell.port, "DELETE", "/test/callbacks")
                # Markdown is read as plain text; the whole answer plays and ends with "spoken".
                self.assertEqual(invoke(shell, "korvo_voice_speak",
                                        {"text": "## Hello\n\n- Korvo **reads** this.", "lang": "en-US"}),
                                 {"ok": True, "value": True})
                self.assertTrue(wait_for(lambda: "spoken" in kinds(heard(d, shell)), 20), stderr_of(shell))
                self.assertEqual(heard(d, shell), [{"kind": "speaking", "send": False, "source": "answer"},
                                                   {"kind": "spoken", "send": False, "source": "answer"}])
                # The monitor's recording runs behind the sound on a busy machine.
                self.assertTrue(wait_for(lambda: recording.sound_seconds() > 0.5, 10), recording.sound_seconds())
                time.sleep(0.5)
                short = recording.sound_seconds()

                # A long answer is cut by a quiet request: the output falls silent well before its end.
                http_json(shell.port, "DELETE", "/test/callbacks")
                invoke(shell, "korvo_voice_speak", {"text": self.LONG, "lang": "en-US"})
                self.assertTrue(wait_for(lambda: recording.sound_seconds() > short + 1.0, 20), stderr_of(shell))
                self.assertEqual(invoke(shell, "korvo_voice_quiet"), {"ok": True, "value": True})
                self.assertTrue(wait_for(lambda: "spoken" in kinds(heard(d, shell)), 10), stderr_of(shell))
                time.sleep(1.5)
            finally:
                recording.stop()
            self.assertEqual(kinds(heard(d, shell)), ["speaking", "spoken"])
            long_seconds = espeak_seconds(self.LONG)
            self.assertGreater(long_seconds, 20)
            self.assertLess(recording.sound_seconds() - short, long_seconds / 2)

    def test_voices_for_each_kind_of_language(self):
        with Desktop() as d, PulseServer(os.path.join(d.tmp, "pulse")) as pulse:
            shell = d.start_with_studio_page(env=pulse.env)
            recording = pulse.record(os.path.join(d.tmp, "heard.raw"))
            try:
                self.assertTrue(wait_for(lambda: os.path.exists(recording.path), 10))
                # espeak-ng's voices mostly name a language without a region: a tag with one is spoken by the
                # voice of its language (Indian English by espeak-ng's English).
                for lang, text in (("en-IN", "Hello from Korvo."), ("hi-IN", "नमस्ते, आपका स्वागत है।"),
                                   ("ta-IN", "வணக்கம், நல்வரவு."), ("de-DE", "Guten Tag und willkommen.")):
                    http_json(shell.port, "DELETE", "/test/callbacks")
                    before = recording.sound_seconds()
                    self.assertEqual(invoke(shell, "korvo_voice_speak", {"text": text, "lang": lang}),
                                     {"ok": True, "value": True})
                    self.assertTrue(wait_for(lambda: "spoken" in kinds(heard(d, shell)), 20), stderr_of(shell))
                    time.sleep(0.5)
                    self.assertEqual(kinds(heard(d, shell)), ["speaking", "spoken"], lang)
                    self.assertTrue(wait_for(lambda: recording.sound_seconds() > before + 0.3, 10),
                                    (lang, recording.sound_seconds() - before))
            finally:
                recording.stop()

            # No voice at all (espeak-ng has no Yoruba): the page is told, and nothing else happens.
            http_json(shell.port, "DELETE", "/test/callbacks")
            self.assertEqual(invoke(shell, "korvo_voice_speak", {"text": "Ẹ kú àárọ̀", "lang": "yo-NG"}),
                             {"ok": True, "value": True})
            self.assertTrue(wait_for(lambda: heard(d, shell), 10), stderr_of(shell))
            time.sleep(0.3)
            self.assertEqual(heard(d, shell), [{
                "kind": "error", "text": "This computer has no voice for that language yet. Settings → Voice offers one.",
                "send": False, "source": "answer", "code": "voice-needed"}])

            # Nothing worth saying: false, and nothing is queued.
            self.assertEqual(invoke(shell, "korvo_voice_speak", {"text": "***\n```\ncode\n", "lang": "en-US"}),
                             {"ok": True, "value": True})
            self.assertEqual(invoke(shell, "korvo_voice_speak", {"text": "  \n***", "lang": "en-US"}),
                             {"ok": True, "value": False})

            states = {lang: invoke(shell, "korvo_voice_state", {"lang": lang})["value"]
                      for lang in ("en-IN", "hi-IN", "ta-IN", "de-DE", "yo-NG")}
            self.assertEqual({lang: state["voice"] for lang, state in states.items()},
                             {"en-IN": "system", "hi-IN": "system", "ta-IN": "system", "de-DE": "system",
                              "yo-NG": "none"})
            self.assertIsNone(states["yo-NG"]["voicePct"])
            self.assertEqual(states["yo-NG"]["voiceMb"], 153)

    def test_the_local_voice_is_downloaded_speaks_and_is_repaired_after_damage(self):
        engine_path = "/sherpa-onnx-linux-x64/-/sherpa-onnx-linux-x64-1.13.8.tgz"
        voice_path = "/k2-fsa/sherpa-onnx/releases/download/tts-models/kokoro-int8-multi-lang-v1_0.tar.bz2"
        sherpa = os.path.join(SUPPORT, "..", "..", "deps", "sherpa-onnx")
        with Desktop() as d, PulseServer(os.path.join(d.tmp, "pulse")) as pulse:
            # The engine's archive holds the real 1.13.8 libraries; the voice's a small generated voice.
            served = os.path.join(d.tmp, "served")
            os.makedirs(os.path.join(served, "package"))
            for name in ("libsherpa-onnx-c-api.so", "libonnxruntime.so"):
                os.symlink(os.path.join(os.path.abspath(sherpa), name), os.path.join(served, "package", name))
            # Left uncompressed (tar reads it all the same): compressing the libraries would only cost time.
            engine = os.path.join(d.tmp, "engine.tgz")
            subprocess.run(["tar", "-chf", engine, "-C", served, "package"], check=True)
            subprocess.run(["/usr/bin/python3", os.path.join(SUPPORT, "make_kokoro_voice.py"), "--espeak-data", "copy",
                            os.path.join(served, "kokoro-int8-multi-lang-v1_0")], check=True, stdout=subprocess.DEVNULL)
            voice = os.path.join(d.tmp, "voice.tar.bz2")
            subprocess.run(["tar", "-cjf", voice, "-C", served, "kokoro-int8-multi-lang-v1_0"], check=True)
            pins = ",".join("%d:%s" % (os.path.getsize(p), sha256_of(p)) for p in (engine, voice))
            # The computer's own voices without Hindi, so that Hindi needs Korvo's voice.
            espeak = os.path.join(d.tmp, "espeak")
            shutil.copytree("/usr/lib/x86_64-linux-gnu/espeak-ng-data", os.path.join(espeak, "espeak-ng-data"))
            for hindi in ("lang/inc/hi", "voices/mb/mb-in1", "voices/mb/mb-in2"):
                os.remove(os.path.join(espeak, "espeak-ng-data", hindi))

            server = subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "https_server.py"),
                                       "--route", engine_path + "=file:" + engine,
                                       "--route", voice_path + "=file:" + voice],
                                      stdout=subprocess.PIPE, text=True)
            recording = None
            try:
                info = json.loads(server.stdout.readline())
                shell = d.start_with_studio_page(env=dict(
                    pulse.env, KORVO_TEST_DOWNLOAD_ORIGIN="https://127.0.0.1:%d" % info["port"],
                    KORVO_TEST_CA_FILE=info["ca"], KORVO_TEST_VOICE_ARCHIVES=pins, ESPEAK_DATA_PATH=espeak,
                    no_proxy="127.0.0.1"))
                folder = os.path.join(d.home, ".local", "share", "app.korvo.desktop", "speech-voices")
                self.assertEqual(invoke(shell, "korvo_voice_state", {"lang": "hi"})["value"]["voice"], "needed")

                def download():
                    http_json(shell.port, "DELETE", "/test/callbacks")
                    self.assertEqual(invoke(shell, "korvo_voice_tts_get"), {"ok": True, "value": True})
                    self.assertTrue(wait_for(lambda: [e for e in heard(d, shell) if e["code"] in ("ready", "failed")],
                                             60), stderr_of(shell))
                    events = heard(d, shell)
                    self.assertEqual(events[-1], {"kind": "voice-model", "send": False, "source": "settings",
                                                  "code": "ready", "pct": 100}, events)
                    progress = [e["pct"] for e in events if e["code"] == "progress"]
                    self.assertEqual(progress, sorted(progress))
                    self.assertEqual(invoke(shell, "korvo_voice_state", {"lang": "hi"})["value"]["voice"], "korvo")

                def speak_hindi():
                    http_json(shell.port, "DELETE", "/test/callbacks")
                    self.assertEqual(invoke(shell, "korvo_voice_speak",
                                            {"text": "नमस्ते। आपकी वेबसाइट तैयार है।", "lang": "hi"}),
                                     {"ok": True, "value": True})
                    self.assertTrue(wait_for(lambda: "spoken" in kinds(heard(d, shell)), 30), stderr_of(shell))
                    return heard(d, shell)

                download()
                self.assertEqual(sorted(os.listdir(folder)),
                                 [".korvo-ok", "kokoro-int8-multi-lang-v1_0", "sherpa-onnx-linux-x64-1.13.8"])

                # A damaged voice ends the engine's helper, not the shell: the page is told, the install is
                # forgotten, and downloading again repairs it.
                voices_bin = os.path.join(folder, "kokoro-int8-multi-lang-v1_0", "voices.bin")
                with open(voices_bin, "r+b") as f:
                    f.truncate(os.path.getsize(voices_bin) // 2)
                events = speak_hindi()
                self.assertEqual(events, [
                    {"kind": "speaking", "send": False, "source": "answer"},
                    {"kind": "error", "text": "Korvo's voice couldn't start. Download it again from Settings → Voice.",
                     "send": False, "source": "answer", "code": "local-voice"},
                    {"kind": "spoken", "send": False, "source": "answer"}])
                self.assertIsNone(shell.poll())
                self.assertEqual(invoke(shell, "korvo_voice_state", {"lang": "hi"})["value"]["voice"], "needed")

                download()
                recording = pulse.record(os.path.join(d.tmp, "heard.raw"))
                self.assertEqual(kinds(speak_hindi()), ["speaking", "spoken"])
                self.assertTrue(wait_for(lambda: recording.sound_seconds() > 0.2, 10), recording.sound_seconds())
            finally:
                if recording:
                    recording.stop()
                server.terminate()
                server.wait()
                server.stdout.close()


if __name__ == "__main__":
    unittest.main()
