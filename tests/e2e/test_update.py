"""Self-updates with the real shell: a copy of the program in an install folder of its own finds a signed
update on a local HTTPS feed, downloads and checks it, and replaces itself with the program in the archive,
which then reports the new version."""
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import types
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop import KORVO, Desktop, free_port, http_json, invoke, stderr_of, wait_for  # noqa: E402
from processes import proc_file, running_file, tree_pids  # noqa: E402
from update_fixture import (INSTALLATION_MARK, RELEASE_MARKER, Keys, UpdateSite, archive_name, end_process,  # noqa: E402
                            files_starting_with, folder_fingerprint, make_archive, make_install_folder,
                            mark_release_folder, newer_version, pids_running, release_entries, running_version,
                            stage_newer_release, wait_for_state)

CURRENT = running_version()
NEW = newer_version(CURRENT)
DOWNLOAD = "/downloads/" + archive_name(NEW or CURRENT)
UNSAFE = "The update didn't pass its safety check, so nothing was installed."
NOT_DOWNLOADED = "Korvo couldn't download the update. Nothing was installed."
NOTHING_CHANGED = "The update didn't finish, so nothing changed."
OTHER_SHELL = ("Korvo for the Studio on port %d runs from the same folder, so the update wasn't installed and nothing "
               "changed. Quit that Korvo, then check for updates again.")
SHORTCUT = {"shortcut": "Alt+Super+KeyZ", "label": "Win+Alt+Z", "registered": True}
NOT_RELEASE = ("This copy of Korvo can't update itself, as its folder isn't a Korvo release folder. Nothing was "
               "downloaded or changed. Get the new version from https://korvo.app/#download.")


def status_of(shell, cmd):
    reply = invoke(shell, cmd)
    if not reply or not reply.get("ok"):
        raise AssertionError("%s answered %r\n%s" % (cmd, reply, stderr_of(shell)))
    return reply["value"]


def record_path(d, port):
    """The pending-update record of the shell on `port`."""
    return os.path.join(d.env["XDG_CONFIG_HOME"], "app.korvo.desktop", "updates", str(port), "update-pending.json")


def studio_of(pid):
    """The stand-in Studio the shell with this id started."""
    for p in tree_pids(pid, skip_names=()):
        if (proc_file(p, "comm") or "").strip() == "korvo-node":
            return p
    return None


def new_programs(program, *old):
    """The processes running `program` other than `old` ones, without the children they fork for a moment
    before starting something else."""
    pids = [p for p in pids_running(program) if p not in old]
    parents = {p: int(proc_file(p, "stat").rsplit(")", 1)[1].split()[1]) for p in pids if proc_file(p, "stat")}
    return [p for p in pids if p in parents and parents[p] not in pids]


def program_is(path, wanted):
    """Whether the file at `path` holds the bytes of `wanted`: the folders were swapped."""
    try:
        with open(path, "rb") as got, open(wanted, "rb") as want:
            return got.read() == want.read()
    except OSError:
        return False


def ended(pid):
    stat = proc_file(pid, "stat")
    return stat is None or stat[stat.rindex(")") + 2] == "Z"


def offer_and_download(test, shell):
    """A check that finds NEW, then its download to "ready"."""
    status_of(shell, "korvo_update_check")
    status, _ = wait_for_state(invoke, shell, lambda s: s["state"] == "available")
    test.assertEqual(status["state"], "available", stderr_of(shell))
    status_of(shell, "korvo_update_download")
    status, _ = wait_for_state(invoke, shell, lambda s: s["state"] != "downloading")
    test.assertEqual(status["state"], "ready", stderr_of(shell))


def prepare(d, new_program_text=None):
    """The install folder with a copy of the release folder, and an archive holding the same release folder
    with a program that reports NEW (or the script `new_program_text`), signed with keys made for this test."""
    work = os.path.join(d.tmp, "update")
    stage = os.path.join(work, "stage")
    parent = os.path.join(d.tmp, "app")
    install = make_install_folder(parent)
    program = os.path.join(install, "korvo")
    if not stage_newer_release(install, stage, CURRENT, NEW, new_program_text):
        raise unittest.SkipTest("the program's version %s cannot be patched to %s in place" % (CURRENT, NEW))
    archive = os.path.join(work, archive_name(NEW))
    size = make_archive(stage, archive)
    keys = Keys(work)
    return types.SimpleNamespace(work=work, parent=parent, install=install, program=program, archive=archive,
                                 size=size, keys=keys, stage=stage, new_program=os.path.join(stage, "korvo"),
                                 signature=keys.sign(archive, NEW))


class UpdateSteps:
    """What the update test classes share."""

    def assert_untouched(self, d, u, before):
        """The install folder as it was, nothing beside it, and no download kept in the home."""
        self.assertEqual(folder_fingerprint(u.install), before)
        self.assertEqual(sorted(os.listdir(u.parent)), ["korvo-app"])
        self.assertEqual(files_starting_with(d.home, u.archive), [])

    def end_shells(self, pids):
        """Ends the new program and waits until the Studio it started is gone too."""
        for pid in pids:
            studio_tree = tree_pids(pid, skip_names=())
            end_process(pid)
            for p in studio_tree:
                if not wait_for(lambda: ended(p), 5):
                    end_process(p)


@unittest.skipIf(NEW is None, "the next minor version's text is longer than the running one's")
class Updates(UpdateSteps, unittest.TestCase):
    def test_offer_download_and_install_replace_the_running_program(self):
        with Desktop() as d:
            u = prepare(d)
            with UpdateSite(u.work, {DOWNLOAD: "file:" + u.archive}) as site:
                # The feed first offers the running version: a user check says so and offers nothing.
                site.write_feed(CURRENT, DOWNLOAD, u.signature)
                shell = d.start_with_studio_page(program=u.program, env=site.env(u.keys))
                status = status_of(shell, "korvo_update_state")
                self.assertTrue(status.pop("downloadPage").endswith("/#download"))
                self.assertEqual(status, {"state": "none", "current": CURRENT, "version": None, "notes": None,
                                          "downloaded": 0, "total": None, "error": None, "justUpdated": None,
                                          "later": False, "note": None})
                status_of(shell, "korvo_update_check")
                status, _ = wait_for_state(invoke, shell, lambda s: s["note"])
                self.assertEqual((status["state"], status["version"], status["note"]),
                                 ("none", None, "You have the newest Korvo, %s." % CURRENT), stderr_of(shell))

                # Now the next version, with notes for it and for the running one: only its own are shown.
                site.write_feed(NEW, DOWNLOAD, u.signature,
                                notes="Korvo %s\nFixes.\n\nKorvo %s\nOlder." % (NEW, CURRENT))
                status_of(shell, "korvo_update_check")
                status, _ = wait_for_state(invoke, shell, lambda s: s["state"] != "none")
                self.assertEqual({k: status[k] for k in ("state", "version", "notes", "note", "error")},
                                 {"state": "available", "version": NEW, "notes": "Korvo %s\nFixes." % NEW,
                                  "note": None, "error": None}, stderr_of(shell))
                # Nothing is downloaded yet, so there is nothing to install.
                self.assertEqual(status_of(shell, "korvo_update_install")["state"], "available")

                status = status_of(shell, "korvo_update_download")
                self.assertEqual((status["state"], status["downloaded"], status["total"]), ("downloading", 0, None))
                status, seen = wait_for_state(invoke, shell, lambda s: s["state"] != "downloading")
                self.assertEqual((status["state"], status["downloaded"], status["total"], status["error"]),
                                 ("ready", u.size, u.size, None), stderr_of(shell))
                counts = [s["downloaded"] for s in seen]
                self.assertEqual(counts, sorted(counts), "progress only grows")

                # While the Studio records, the installation waits and the download is kept.
                old_studio = studio_of(shell.pid)
                self.assertIsNotNone(old_studio)
                self.assertEqual(http_json(shell.port, "POST", "/test/busy", {"busy": True, "reason": "recording"}),
                                 {"ok": True})
                self.assertEqual(invoke(shell, "korvo_update_install"), {"ok": False, "error": "busy:recording"})
                self.assertEqual(status_of(shell, "korvo_update_state")["state"], "ready")
                self.assertEqual(sorted(os.listdir(u.parent)), ["korvo-app"])

                self.assertEqual(http_json(shell.port, "POST", "/test/busy", {"busy": False}), {"ok": True})
                self.assertEqual(status_of(shell, "korvo_update_install")["state"], "installing")
                new = []
                try:
                    self.assertEqual(shell.wait(30), 0, stderr_of(shell))
                    # The new program is started by the old one, not by this test: found by its file.
                    new = wait_for(lambda: new_programs(u.program, shell.pid), 30)
                    self.assertEqual(len(new), 1, "one new program runs\n" + stderr_of(shell))
                    self.assertTrue(wait_for(lambda: ended(old_studio), 10), "the old Studio was stopped")

                    self.assertTrue(d.wait_for_studio_page(shell.port, 30), stderr_of(shell))
                    self.assertIsNotNone(studio_of(new[0]), "the new program started the Studio again")
                    with open(u.program, "rb") as got, open(u.new_program, "rb") as want:
                        self.assertTrue(got.read() == want.read(), "the install folder holds the new program")
                    self.assertEqual(sorted(os.listdir(u.install)), sorted(release_entries()))
                    status = status_of(shell, "korvo_update_state")
                    self.assertEqual({k: status[k] for k in ("state", "current", "justUpdated", "error")},
                                     {"state": "none", "current": NEW, "justUpdated": NEW, "error": None},
                                     stderr_of(shell))
                    self.assertTrue(wait_for(lambda: sorted(os.listdir(u.parent)) == ["korvo-app"], 10),
                                    "%s\n%s" % (os.listdir(u.parent), stderr_of(shell)))
                    record = record_path(d, shell.port)
                    self.assertFalse(os.path.exists(record))
                    self.assertEqual(files_starting_with(d.home, u.archive), [], "the installed archive is not kept")
                    # The old shell lent the new program the shortcut's key grab: it is registered, and a tap
                    # opens the panel.
                    self.assertEqual(status_of(shell, "korvo_shortcut_state"), SHORTCUT, stderr_of(shell))
                    d.run(["xdotool", "key", "super+alt+z"])
                    self.assertTrue(wait_for(lambda: d.callbacks(shell.port, "korvoPanelShown"), 15), stderr_of(shell))
                finally:
                    self.end_shells(new or new_programs(u.program, shell.pid))

    def test_a_new_program_that_never_comes_up_is_rolled_back(self):
        with Desktop() as d:
            u = prepare(d, new_program_text="#!/bin/sh\nexit 1\n")
            with UpdateSite(u.work, {DOWNLOAD: "file:" + u.archive}) as site:
                site.write_feed(NEW, DOWNLOAD, u.signature)
                shell = d.start_with_studio_page(program=u.program, env=site.env(u.keys))
                before = folder_fingerprint(u.install)
                old_studio = studio_of(shell.pid)
                offer_and_download(self, shell)
                self.assertEqual(status_of(shell, "korvo_update_install")["state"], "installing")
                # The Studio is stopped for the swap, so the page answers again only once it is back.
                status, _ = wait_for_state(invoke, shell, lambda s: s["state"] != "installing", timeout=60)
                self.assertEqual((status["state"], status["version"], status["error"], status["current"]),
                                 ("failed", NEW, NOTHING_CHANGED, CURRENT), stderr_of(shell))
                self.assertIsNone(shell.poll(), "the old shell goes on")
                self.assertTrue(d.wait_for_studio_page(shell.port, 30), stderr_of(shell))
                new_studio = studio_of(shell.pid)
                self.assertIsNotNone(new_studio, "the Studio was started again")
                self.assertNotEqual(new_studio, old_studio)
                self.assertIn("Korvo: update install: the new program ended before it came up", stderr_of(shell))
                record = record_path(d, shell.port)
                self.assertFalse(os.path.exists(record))
                self.assert_untouched(d, u, before)
                self.assertEqual(new_programs(u.program, shell.pid), [])

    def test_a_folder_that_is_no_release_folder_or_holds_more_is_refused_before_any_download(self):
        def in_the_way(folder, names):
            one = len(names) == 1
            return ("This copy of Korvo can't update itself, as its folder %s also holds %s, which %s part of "
                    "Korvo. Nothing was changed. Move %s out of that folder and try again, or get the new version "
                    "from https://korvo.app/#download." % (folder, names[0] if one else "%s and %s" % tuple(names),
                                                           "isn't" if one else "aren't", "it" if one else "them"))

        with Desktop() as d:
            u = prepare(d)
            listed = open(os.path.join(u.install, RELEASE_MARKER)).read()
            with UpdateSite(u.work, {DOWNLOAD: "file:" + u.archive}) as site:
                site.write_feed(NEW, DOWNLOAD, u.signature)
                shell = d.start_with_studio_page(program=u.program, env=site.env(u.keys))
                studio = studio_of(shell.pid)
                # (what, the marker's text or None, the person's own entries, the page's error, the log's words)
                cases = [
                    ("no marker", None, ["my-notes.txt"], NOT_RELEASE, "is not a release folder"),
                    ("a list under another first line", listed.replace("Korvo release folder", "Korvo", 1),
                     ["my-notes.txt"], NOT_RELEASE, "is not a release folder"),
                    ("a file beside the listed entries", listed, ["my-notes.txt"],
                     in_the_way(u.install, ["my-notes.txt"]), "also holds what its release did not bring: my-notes.txt"),
                    ("a marker that lists nothing, from older releases", "Korvo release folder\n",
                     ["Projects/", "my-notes.txt"], in_the_way(u.install, ["Projects", "my-notes.txt"]),
                     "also holds what its release did not bring: Projects my-notes.txt"),
                ]
                for what, marker, own, error, logged in cases:
                    with self.subTest(what):
                        marker_file = os.path.join(u.install, RELEASE_MARKER)
                        if marker is None:
                            os.remove(marker_file)
                        else:
                            with open(marker_file, "w") as f:
                                f.write(marker)
                        for name in own:
                            if name.endswith("/"):
                                os.makedirs(os.path.join(u.install, name, "app"), exist_ok=True)
                                with open(os.path.join(u.install, name, "app", "notes.txt"), "w") as f:
                                    f.write("mine")
                            else:
                                with open(os.path.join(u.install, name), "w") as f:
                                    f.write("mine")
                        before = folder_fingerprint(u.install)
                        for attempt in (1, 2):
                            # The check still tells that a new version exists.
                            status_of(shell, "korvo_update_check")
                            status, _ = wait_for_state(invoke, shell, lambda s: s["state"] == "available")
                            self.assertEqual((status["state"], status["version"]), ("available", NEW), stderr_of(shell))
                            status = status_of(shell, "korvo_update_download")
                            self.assertEqual((status["state"], status["version"], status["error"], status["downloaded"]),
                                             ("failed", NEW, error, 0), attempt)
                            self.assertEqual(status_of(shell, "korvo_update_install"), status)
                            self.assertIn(logged, stderr_of(shell))
                            self.assert_untouched(d, u, before)
                            self.assertFalse(os.path.exists(os.path.join(d.home, ".local", "share", "app.korvo.desktop",
                                                                         "updates")), "nothing was downloaded")
                            self.assertEqual(studio_of(shell.pid), studio, "nothing was stopped")
                        for name in own:
                            path = os.path.join(u.install, name)
                            shutil.rmtree(path) if name.endswith("/") else os.remove(path)
                        if marker is None:
                            with open(marker_file, "w") as f:
                                f.write(listed)

    def test_two_installations_at_once_one_installs_and_the_other_fails_cleanly(self):
        with Desktop() as d:
            u = prepare(d)
            # Two copies of the program in folders of their own: one installation at a time for the user.
            second = make_install_folder(os.path.join(d.tmp, "app-2"), program=u.program)
            programs = [u.program, os.path.join(second, "korvo")]
            with UpdateSite(u.work, {DOWNLOAD: "file:" + u.archive}) as site:
                site.write_feed(NEW, DOWNLOAD, u.signature)
                shells = [d.start_with_studio_page(program=p, env=site.env(u.keys)) for p in programs]
                for shell in shells:
                    offer_and_download(self, shell)
                studios = [studio_of(shell.pid) for shell in shells]
                untouched = [folder_fingerprint(os.path.dirname(p)) for p in programs]
                replies = [None, None]

                def install(i):
                    replies[i] = invoke(shells[i], "korvo_update_install")

                threads = [threading.Thread(target=install, args=(i,)) for i in range(2)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                states = sorted(r["value"]["state"] for r in replies)
                self.assertEqual(states, ["failed", "installing"], "%r\n%s\n%s" % (replies, stderr_of(shells[0]),
                                                                                 stderr_of(shells[1])))
                winner = next(i for i in range(2) if replies[i]["value"]["state"] == "installing")
                shell, other = shells[winner], shells[1 - winner]
                program = programs[winner]
                self.assertEqual(replies[1 - winner]["value"]["error"], NOTHING_CHANGED)
                self.assertIn("Korvo: update install: another installation is under way", stderr_of(other))
                new = []
                try:
                    self.assertEqual(shell.wait(60), 0, stderr_of(shell))
                    new = wait_for(lambda: new_programs(program, shell.pid), 30)
                    self.assertEqual(len(new or []), 1, stderr_of(shell))
                    self.assertTrue(d.wait_for_studio_page(shell.port, 30), stderr_of(shell))
                    status = status_of(shell, "korvo_update_state")
                    self.assertEqual((status["current"], status["justUpdated"]), (NEW, NEW), stderr_of(shell))
                    # The folder holds exactly one version: the new one, with nothing beside it.
                    with open(program, "rb") as got, open(u.new_program, "rb") as want:
                        self.assertTrue(got.read() == want.read())
                    parent = os.path.dirname(os.path.dirname(program))
                    self.assertTrue(wait_for(lambda: sorted(os.listdir(parent)) == ["korvo-app"], 10),
                                    os.listdir(parent))
                    # The other shell stopped nothing and goes on with its version and its folder.
                    self.assertIsNone(other.poll())
                    self.assertEqual(studio_of(other.pid), studios[1 - winner])
                    self.assertEqual(folder_fingerprint(os.path.dirname(programs[1 - winner])), untouched[1 - winner])
                    status = status_of(other, "korvo_update_state")
                    self.assertEqual((status["state"], status["error"], status["current"]),
                                     ("failed", NOTHING_CHANGED, CURRENT))
                finally:
                    self.end_shells(new or [])

    def test_an_installation_is_refused_while_a_shell_on_another_port_runs_from_the_same_folder(self):
        with Desktop() as d:
            u = prepare(d)
            with UpdateSite(u.work, {DOWNLOAD: "file:" + u.archive}) as site:
                site.write_feed(NEW, DOWNLOAD, u.signature)
                shell = d.start_with_studio_page(program=u.program, env=site.env(u.keys))
                other = d.start_with_studio_page(program=u.program, env=site.env(u.keys))
                before = folder_fingerprint(u.install)
                studio = studio_of(shell.pid)
                offer_and_download(self, shell)
                status = status_of(shell, "korvo_update_install")
                self.assertEqual((status["state"], status["error"]), ("failed", OTHER_SHELL % other.port),
                                 stderr_of(shell))
                self.assertIn("Korvo: update install: the shell of Studio port %d" % other.port, stderr_of(shell))
                self.assert_untouched(d, u, before)
                self.assertEqual((shell.poll(), other.poll()), (None, None))
                self.assertEqual(studio_of(shell.pid), studio, "nothing was stopped")

                # Once that shell has ended, the update goes in.
                other.terminate()
                self.assertEqual(other.wait(15), 0)
                offer_and_download(self, shell)
                self.assertEqual(status_of(shell, "korvo_update_install")["state"], "installing")
                new = []
                try:
                    self.assertEqual(shell.wait(60), 0, stderr_of(shell))
                    new = new_programs(u.program, shell.pid)
                    self.assertTrue(d.wait_for_studio_page(shell.port, 30), stderr_of(shell))
                    self.assertEqual(status_of(shell, "korvo_update_state")["current"], NEW)
                finally:
                    self.end_shells(new)

    def test_an_archive_that_fails_its_safety_check_is_not_installed(self):
        with Desktop() as d:
            u = prepare(d)
            served = os.path.join(u.work, "served.tar.gz")
            other_keys = Keys(u.work, "other")
            with UpdateSite(u.work, {DOWNLOAD: "file:" + served}) as site:
                shell = d.start_with_studio_page(program=u.program, env=site.env(u.keys))
                before = folder_fingerprint(u.install)

                def flipped():
                    with open(u.archive, "rb") as f:
                        body = bytearray(f.read())
                    body[len(body) // 2] ^= 0x01
                    return bytes(body)

                with open(u.archive, "rb") as f:
                    intact = f.read()
                cases = [
                    ("one byte changed", flipped(), u.signature),
                    ("signed by another key", intact, other_keys.sign(u.archive, NEW)),
                    ("signed for another version", intact, u.keys.sign(u.archive, newer_version(NEW) or CURRENT)),
                    ("signed without a version", intact, u.keys.sign(u.archive, NEW, "timestamp:1\tfile:korvo.tar.gz")),
                ]
                for name, body, signature in cases:
                    with self.subTest(name):
                        with open(served, "wb") as f:
                            f.write(body)
                        site.write_feed(NEW, DOWNLOAD, signature)
                        status_of(shell, "korvo_update_check")
                        status, _ = wait_for_state(invoke, shell, lambda s: s["state"] == "available")
                        self.assertEqual(status["state"], "available", stderr_of(shell))
                        status_of(shell, "korvo_update_download")
                        status, _ = wait_for_state(invoke, shell, lambda s: s["state"] != "downloading")
                        self.assertEqual((status["state"], status["version"], status["error"]),
                                         ("failed", NEW, UNSAFE), stderr_of(shell))
                        self.assertEqual(status_of(shell, "korvo_update_install"), status)
                        self.assert_untouched(d, u, before)

    def test_a_download_cut_at_half_fails_keeps_the_count_and_starts_again_from_nothing(self):
        with Desktop() as d:
            u = prepare(d)
            half = u.size // 2
            with UpdateSite(u.work, {DOWNLOAD: "cut:%d:%s" % (half, u.archive)}) as site:
                site.write_feed(NEW, DOWNLOAD, u.signature)
                shell = d.start_with_studio_page(program=u.program, env=site.env(u.keys))
                before = folder_fingerprint(u.install)
                status_of(shell, "korvo_update_check")
                status, _ = wait_for_state(invoke, shell, lambda s: s["state"] == "available")
                self.assertEqual(status["state"], "available", stderr_of(shell))
                for attempt in (1, 2):
                    with self.subTest(attempt=attempt):
                        status = status_of(shell, "korvo_update_download")
                        self.assertEqual((status["state"], status["downloaded"], status["total"], status["error"]),
                                         ("downloading", 0, None, None))
                        status, _ = wait_for_state(invoke, shell, lambda s: s["state"] != "downloading")
                        self.assertEqual((status["state"], status["error"], status["downloaded"], status["total"]),
                                         ("failed", NOT_DOWNLOADED, half, u.size), stderr_of(shell))
                        self.assertIn("Korvo: update download: ", stderr_of(shell))
                        self.assert_untouched(d, u, before)

    def test_an_archive_without_a_program_fails_to_install_and_changes_nothing(self):
        with Desktop() as d:
            u = prepare(d)
            os.remove(u.new_program)
            stage = os.path.dirname(u.new_program)
            make_archive(stage, u.archive)
            with UpdateSite(u.work, {DOWNLOAD: "file:" + u.archive}) as site:
                site.write_feed(NEW, DOWNLOAD, u.keys.sign(u.archive, NEW))
                shell = d.start_with_studio_page(program=u.program, env=site.env(u.keys))
                before = folder_fingerprint(u.install)
                studio = studio_of(shell.pid)
                status_of(shell, "korvo_update_check")
                wait_for_state(invoke, shell, lambda s: s["state"] == "available")
                status_of(shell, "korvo_update_download")
                status, _ = wait_for_state(invoke, shell, lambda s: s["state"] != "downloading")
                self.assertEqual(status["state"], "ready", stderr_of(shell))
                self.assertEqual(status_of(shell, "korvo_update_install")["state"], "installing")
                status, _ = wait_for_state(invoke, shell, lambda s: s["state"] != "installing")
                self.assertEqual((status["state"], status["version"], status["error"]),
                                 ("failed", NEW, "The update didn't finish, so nothing changed."), stderr_of(shell))
                self.assertIn("Korvo: update install: ", stderr_of(shell))
                record = record_path(d, shell.port)
                self.assertFalse(os.path.exists(record), "the record of a failed installation goes at once")
                self.assert_untouched(d, u, before)
                # Nothing was stopped: the same Studio still serves the page.
                self.assertIsNone(shell.poll())
                self.assertEqual(studio_of(shell.pid), studio)
                # The download can be made again.
                self.assertEqual(status_of(shell, "korvo_update_download")["state"], "downloading")


@unittest.skipIf(NEW is None, "the next minor version's text is longer than the running one's")
class PersonsFiles(UpdateSteps, unittest.TestCase):
    """An update never removes what Korvo did not put there."""

    def test_a_file_saved_into_the_folder_while_the_archive_unpacks_is_kept(self):
        with Desktop() as d:
            u = prepare(d)
            # A large release (zeros pack small), so that the unpacking lasts.
            with open(os.path.join(u.stage, "big.bin"), "wb") as f:
                for _ in range(40):
                    f.write(bytes(1 << 20))
            mark_release_folder(u.stage, extra=["big.bin"])
            make_archive(u.stage, u.archive)
            saved = os.path.join(u.install, "my-notes.txt")
            with UpdateSite(u.work, {DOWNLOAD: "file:" + u.archive}) as site:
                site.write_feed(NEW, DOWNLOAD, u.keys.sign(u.archive, NEW))
                shell = d.start_with_studio_page(program=u.program, env=site.env(u.keys))
                offer_and_download(self, shell)
                # Saved into the folder (the old version's still) as soon as the unpacking has begun.
                written_while = []

                def save_while_unpacking():
                    if wait_for(lambda: os.path.isdir(u.install + ".new"), 30, interval=0.005):
                        with open(saved, "w") as f:
                            f.write("mine")
                        written_while.append(not program_is(u.program, u.new_program))

                saver = threading.Thread(target=save_while_unpacking)
                saver.start()
                self.assertEqual(status_of(shell, "korvo_update_install")["state"], "installing")
                saver.join()
                new = []
                try:
                    self.assertEqual(written_while, [True], "saved while the old version was in place")
                    self.assertEqual(shell.wait(60), 0, stderr_of(shell))
                    new = new_programs(u.program, shell.pid)
                    self.assertTrue(d.wait_for_studio_page(shell.port, 30), stderr_of(shell))
                    status = status_of(shell, "korvo_update_state")
                    self.assertEqual((status["current"], status["justUpdated"], status["note"]),
                                     (NEW, NEW, "Nothing of yours was removed: my-notes.txt, saved into the folder "
                                      "during the update, is in %s." % u.install), stderr_of(shell))
                    with open(saved) as f:
                        self.assertEqual(f.read(), "mine", "the file is in the new version's folder")
                    self.assertIn("Korvo: kept my-notes.txt, saved into %s.old during the update, in %s"
                                  % (u.install, u.install), stderr_of(shell))
                    self.assertTrue(wait_for(lambda: sorted(os.listdir(u.parent)) == ["korvo-app"], 10),
                                    os.listdir(u.parent))
                finally:
                    self.end_shells(new)

    def test_folders_of_the_persons_beside_the_program_folder_are_never_removed(self):
        def in_the_way(path):
            return ("This copy of Korvo can't update itself, as %s is in the update's way and isn't Korvo's. "
                    "Nothing was changed. Move or rename it and try again, or get the new version from "
                    "https://korvo.app/#download." % path)

        with Desktop() as d:
            u = prepare(d)
            for suffix in (".new", ".old"):
                os.makedirs(u.install + suffix)
                with open(os.path.join(u.install + suffix, "mine.txt"), "w") as f:
                    f.write("mine")
            with UpdateSite(u.work, {DOWNLOAD: "file:" + u.archive}) as site:
                site.write_feed(NEW, DOWNLOAD, u.signature)
                shell = d.start_with_studio_page(program=u.program, env=site.env(u.keys))
                studio = studio_of(shell.pid)
                for suffix in (".new", ".old"):
                    with self.subTest(suffix):
                        status_of(shell, "korvo_update_check")
                        status, _ = wait_for_state(invoke, shell, lambda s: s["state"] == "available")
                        self.assertEqual(status["state"], "available", stderr_of(shell))
                        status = status_of(shell, "korvo_update_download")
                        self.assertEqual((status["state"], status["error"]), ("failed", in_the_way(u.install + suffix)))
                        self.assertEqual(studio_of(shell.pid), studio, "nothing was stopped")
                        with open(os.path.join(u.install + suffix, "mine.txt")) as f:
                            self.assertEqual(f.read(), "mine")
                        # Moved away by the person, the next one is named.
                        os.rename(u.install + suffix, os.path.join(d.tmp, "moved" + suffix))
                # With both moved away, the update goes in; the person's folders are as they were.
                offer_and_download(self, shell)
                self.assertEqual(status_of(shell, "korvo_update_install")["state"], "installing")
                new = []
                try:
                    self.assertEqual(shell.wait(60), 0, stderr_of(shell))
                    new = new_programs(u.program, shell.pid)
                    self.assertTrue(d.wait_for_studio_page(shell.port, 30), stderr_of(shell))
                    for suffix in (".new", ".old"):
                        with open(os.path.join(d.tmp, "moved" + suffix, "mine.txt")) as f:
                            self.assertEqual(f.read(), "mine")
                finally:
                    self.end_shells(new)


# The new program of these cases fails while the version before waits for it (as one that crashes drawing
# its first page, letting go of the single-instance locks it was lent), and is the real new version on any
# later start: a start runs its own code first.
FAILS_WHILE_HANDED_OVER = """#!/bin/sh
if [ -n "$KORVO_UPDATE_REPORT_FD" ]; then exec 4>&- 5>&-; sleep 6; exit 1; fi
exec "$(dirname "$0")/korvo-next" "$@"
"""


def prepare_wrapped(d, script):
    """prepare(), with the new release's program as `script` and the real new program beside it as
    korvo-next, for the script to run."""
    u = prepare(d)
    os.rename(u.new_program, os.path.join(u.stage, "korvo-next"))
    with open(u.new_program, "w") as f:
        f.write(script)
    os.chmod(u.new_program, 0o755)
    mark_release_folder(u.stage, extra=["korvo-next"])
    make_archive(u.stage, u.archive)
    return u


# A new release that is slow to come up while it is handed over to.
SLOW_WHILE_HANDED_OVER = """#!/bin/sh
if [ -n "$KORVO_UPDATE_REPORT_FD" ]; then sleep 5; fi
exec "$(dirname "$0")/korvo-next" "$@"
"""


@unittest.skipIf(NEW is None, "the next minor version's text is longer than the running one's")
class InterruptedHandover(UpdateSteps, unittest.TestCase):
    """A hand-over cut short leaves the new version in the folder and the old one beside it; the next start
    puts the old one back and runs it."""

    def stopped_mid_swap(self, d, u, site):
        """The machine stopped in the middle of a swap through a third name: the new version has the
        folder's name, the old one waits under <folder>.swap, and the record says which is which."""
        port = free_port()
        os.rename(u.install, u.install + ".swap")
        shutil.copytree(u.stage, u.install, symlinks=True)
        # The installation marks the folders it makes.
        open(os.path.join(u.install, INSTALLATION_MARK), "w").close()
        st = os.lstat(u.install + ".swap")
        record = record_path(d, port)
        os.makedirs(os.path.dirname(record))
        with open(record, "w") as f:
            json.dump({"dataDir": None, "folder": u.install, "from": CURRENT, "old": "%d:%d" % (st.st_dev, st.st_ino),
                       "to": NEW}, f)
        return port

    def test_the_next_start_puts_the_old_version_back_and_runs_it(self):
        for scene in (self.stopped_mid_swap,):
            with self.subTest(scene.__name__), Desktop() as d:
                # The new release: a program that fails while it is handed over to, then the real one.
                u = prepare_wrapped(d, FAILS_WHILE_HANDED_OVER)
                before = folder_fingerprint(u.install)
                with open(u.program, "rb") as f:
                    old_program = f.read()
                with UpdateSite(u.work, {DOWNLOAD: "file:" + u.archive}) as site:
                    site.write_feed(NEW, DOWNLOAD, u.keys.sign(u.archive, NEW))
                    port = scene(d, u, site)
                    self.assertEqual(sorted(os.listdir(u.parent))[0], "korvo-app")
                    self.assertGreater(len(os.listdir(u.parent)), 1, "the old version waits beside the folder")
                    shell = d.start_with_studio_page(program=u.program, port=port, env=site.env(u.keys))
                    status = status_of(shell, "korvo_update_state")
                    self.assertEqual((status["state"], status["current"], status["version"], status["error"]),
                                     ("failed", CURRENT, NEW, "The update to Korvo %s didn't finish, so Korvo %s is "
                                      "unchanged." % (NEW, CURRENT)), stderr_of(shell))
                    self.assertIn("Korvo: the update to %s did not come up; putting %s back" % (NEW, CURRENT),
                                  stderr_of(shell))
                    with open(u.program, "rb") as f:
                        self.assertTrue(f.read() == old_program, "the old program is back in the folder")
                    self.assertEqual(folder_fingerprint(u.install), before)
                    self.assertEqual(sorted(os.listdir(u.parent)), ["korvo-app"])
                    self.assertFalse(os.path.exists(record_path(d, port)), "the record was taken")


    def test_a_new_version_that_cannot_run_is_put_back_after_the_old_shell_was_killed(self):
        # A new program that fails on every start, as one with a missing library would: it never puts
        # anything back itself.
        with Desktop() as d:
            u = prepare(d, new_program_text="#!/bin/sh\nsleep 4\nexit 1\n")
            before = folder_fingerprint(u.install)
            with open(u.program, "rb") as f:
                old_program = f.read()
            with UpdateSite(u.work, {DOWNLOAD: "file:" + u.archive}) as site:
                site.write_feed(NEW, DOWNLOAD, u.signature)
                shell = d.start_with_studio_page(program=u.program, env=site.env(u.keys))
                offer_and_download(self, shell)
                self.assertEqual(status_of(shell, "korvo_update_install")["state"], "installing")
                self.assertTrue(wait_for(lambda: program_is(u.program, u.new_program), 30), stderr_of(shell))
                os.kill(shell.pid, signal.SIGKILL)
                shell.wait(10)

                def old_version_back():
                    with open(u.program, "rb") as f:
                        return f.read() == old_program and sorted(os.listdir(u.parent)) == ["korvo-app"]

                self.assertTrue(wait_for(old_version_back, 30), "%s\n%s" % (os.listdir(u.parent), stderr_of(shell)))
                self.assertIn("Korvo: the update to %s did not come up; putting %s back" % (NEW, CURRENT),
                              stderr_of(shell))
                self.assertEqual(folder_fingerprint(u.install), before)
                # The next start shows the old version's Studio page, and tells what became of the update.
                again = d.start_with_studio_page(program=u.program, port=shell.port, env=site.env(u.keys))
                status = status_of(again, "korvo_update_state")
                self.assertEqual((status["state"], status["current"], status["error"]),
                                 ("failed", CURRENT, "The update to Korvo %s didn't finish, so Korvo %s is "
                                  "unchanged." % (NEW, CURRENT)), stderr_of(again))

    def test_the_guard_of_a_shell_killed_between_the_renames_of_a_swap_puts_the_old_folder_back(self):
        # A file system without an exchange: the old folder went to <folder>.swap, the new one has not yet
        # taken the name, and the shell is gone. Its guard (started just before the swap) is all that runs.
        with Desktop() as d:
            u = prepare(d)
            before = folder_fingerprint(u.install)
            staged = u.install + ".new"
            shutil.copytree(u.stage, staged, symlinks=True)
            open(os.path.join(staged, INSTALLATION_MARK), "w").close()
            os.rename(u.install, u.install + ".swap")
            st = os.lstat(u.install + ".swap")
            record = record_path(d, free_port())
            os.makedirs(os.path.dirname(record))
            with open(record, "w") as f:
                json.dump({"dataDir": None, "folder": u.install, "from": CURRENT,
                           "old": "%d:%d" % (st.st_dev, st.st_ino), "to": NEW}, f)
            life_read, life_write = os.pipe()
            report_read, report_write = os.pipe()
            stderr_path = os.path.join(d.tmp, "guard.stderr")
            with open(stderr_path, "w") as stderr:
                guard = subprocess.Popen(
                    ["/bin/sh", "-c", 'exec "$0" 3<&%d 4<&%d' % (life_read, report_read),
                     os.path.join(u.install + ".swap", "korvo")],
                    env=dict(d.env, KORVO_UPDATE_GUARD=os.path.dirname(record)), pass_fds=(life_read, report_read),
                    stderr=stderr)
            for fd in (life_read, report_read, report_write):
                os.close(fd)
            try:
                time.sleep(0.5)
                self.assertIsNone(guard.poll(), "the guard waits while the shell lives")
                self.assertFalse(os.path.exists(u.install))
                os.close(life_write)  # the shell is killed
                self.assertEqual(guard.wait(15), 0)
            finally:
                if guard.poll() is None:
                    guard.kill()
            with open(stderr_path) as f:
                self.assertIn("Korvo: the update to %s did not come up; putting %s back" % (NEW, CURRENT), f.read())
            self.assertEqual(folder_fingerprint(u.install), before)
            self.assertEqual(sorted(os.listdir(u.parent)), ["korvo-app"])
            with open(record) as f:
                self.assertEqual(json.load(f), {"dataDir": None, "from": CURRENT, "to": NEW},
                                 "the record tells the next start what became of the update")

    def test_a_new_version_that_comes_up_after_the_old_shell_was_killed_is_kept(self):
        with Desktop() as d:
            u = prepare_wrapped(d, SLOW_WHILE_HANDED_OVER)
            with UpdateSite(u.work, {DOWNLOAD: "file:" + u.archive}) as site:
                site.write_feed(NEW, DOWNLOAD, u.keys.sign(u.archive, NEW))
                shell = d.start_with_studio_page(program=u.program, env=site.env(u.keys))
                port = shell.port
                offer_and_download(self, shell)
                self.assertEqual(status_of(shell, "korvo_update_install")["state"], "installing")

                def new_version_started():
                    # A child between its fork and its exec still shows the shell's own program and
                    # arguments (the guard, started just before the swap, is one for a moment).
                    own = running_file(shell.pid)
                    return any(u.program in (proc_file(p, "cmdline") or "") and running_file(p) not in (None, own)
                               for p in tree_pids(shell.pid, skip_names=()) if p != shell.pid)

                # Killed once the new version runs (killed before, the next start rightly puts the old one back).
                self.assertTrue(wait_for(new_version_started, 30), stderr_of(shell))
                os.kill(shell.pid, signal.SIGKILL)
                shell.wait(10)
                # A start while the new version is still coming up moves nothing and hands it its action.
                second = d.start_korvo("--korvo-action=decisions", program=u.program, port=port, env=site.env(u.keys))
                try:
                    self.assertEqual(second.wait(20), 0, stderr_of(second))
                except subprocess.TimeoutExpired:
                    self.fail("the start became a shell of its own\n" + stderr_of(second))
                self.assertTrue(program_is(u.program, u.new_program), "the new version stays in the folder")
                self.assertTrue(os.path.isdir(u.install + ".old"))
                self.assertTrue(d.wait_for_studio_page(port, 60), stderr_of(second))
                self.assertTrue(wait_for(lambda: d.callbacks(port, "korvoDesktopAction"), 10))
                with open(record_path(d, port)) as f:
                    self.assertTrue(json.load(f).get("up"), "the new version noted that it came up")
                self.end_shells(new_programs(os.path.join(u.install, "korvo-next")))
                # The next start keeps the new version and clears what the old one left beside it.
                third = d.start_with_studio_page(program=u.program, port=port, env=site.env(u.keys))
                self.assertTrue(program_is(u.program, u.new_program), stderr_of(third))
                self.assertEqual(sorted(os.listdir(u.parent)), ["korvo-app"], stderr_of(third))
                self.assertEqual(status_of(third, "korvo_update_state")["current"], NEW, stderr_of(third))


@unittest.skipIf(NEW is None, "the next minor version's text is longer than the running one's")
class DuringTheWait(UpdateSteps, unittest.TestCase):
    """While the old shell waits for the new program to come up: second starts."""

    def test_a_start_during_the_hand_over_hands_its_action_to_the_program_that_ends_up_running(self):
        late_failure = "#!/bin/sh\nsleep 3\nexit 1\n"
        cases = [
            # what, the new program (None: one that comes up), when the second start comes
            ("a start just before the installation", None, "before"),
            ("a start while the new program comes up", None, "during"),
            ("a start while a new program that fails comes up", late_failure, "during"),
        ]
        for what, program_text, when in cases:
            with self.subTest(what), Desktop() as d:
                u = prepare(d, new_program_text=program_text)
                with UpdateSite(u.work, {DOWNLOAD: "file:" + u.archive}) as site:
                    site.write_feed(NEW, DOWNLOAD, u.signature)
                    shell = d.start_with_studio_page(program=u.program, env=site.env(u.keys))
                    before = folder_fingerprint(u.install)
                    offer_and_download(self, shell)

                    def start_again():
                        # From the release folder, which by then may hold the new program; where that one is
                        # broken, from another copy of the running version.
                        program = u.program if program_text is None else KORVO
                        return d.start_korvo("--korvo-action=new-thread", program=program, port=shell.port,
                                             env=site.env(u.keys))

                    delivered = []
                    if when == "before":
                        second = start_again()
                        # The running shell carries the action out at once; the second start keeps trying
                        # the port's lock while the installation goes on.
                        self.assertTrue(wait_for(lambda: d.callbacks(shell.port, "korvoDesktopAction"), 10),
                                        stderr_of(shell))
                        delivered = d.callbacks(shell.port, "korvoDesktopAction")
                    self.assertEqual(status_of(shell, "korvo_update_install")["state"], "installing")
                    if when == "during":
                        self.assertTrue(wait_for(lambda: program_is(u.program, u.new_program), 30), stderr_of(shell))
                        second = start_again()
                    try:
                        self.assertEqual(second.wait(20), 0, "the second start ends with no window of its own")
                    except subprocess.TimeoutExpired:
                        self.fail("the second start became a shell of its own\n" + stderr_of(second))
                    new = []
                    try:
                        if program_text is None:
                            self.assertEqual(shell.wait(60), 0, stderr_of(shell))
                            new = new_programs(u.program, shell.pid, second.pid)
                            self.assertEqual(len(new), 1, "one shell runs: the new program\n" + stderr_of(shell))
                            self.assertTrue(d.wait_for_studio_page(shell.port, 30), stderr_of(shell))
                            status = status_of(shell, "korvo_update_state")
                            self.assertEqual((status["current"], status["justUpdated"]), (NEW, NEW), stderr_of(shell))
                        else:
                            status, _ = wait_for_state(invoke, shell, lambda s: s["state"] != "installing", timeout=60)
                            self.assertEqual((status["state"], status["error"], status["current"]),
                                             ("failed", NOTHING_CHANGED, CURRENT), stderr_of(shell))
                            self.assertIsNone(shell.poll(), "the old shell goes on")
                            self.assertTrue(d.wait_for_studio_page(shell.port, 30), stderr_of(shell))
                            self.assert_untouched(d, u, before)
                            self.assertEqual(pids_running(u.program), [shell.pid], "one shell runs: the old one")
                        if not delivered:
                            # Left for the program that ended up running, which carries it out on its Studio page.
                            self.assertTrue(wait_for(lambda: d.callbacks(shell.port, "korvoDesktopAction"), 15),
                                            stderr_of(shell))
                            delivered = d.callbacks(shell.port, "korvoDesktopAction")
                        self.assertEqual(delivered, [("korvoDesktopAction", ["new-thread"])])
                    finally:
                        self.end_shells(new)


@unittest.skipIf(NEW is None, "the next minor version's text is longer than the running one's")
class EndedDuringTheWait(UpdateSteps, unittest.TestCase):
    """The old shell asked to end while it waits for the new program to come up."""

    def test_the_old_shell_asked_to_end_during_the_wait_puts_the_old_version_back_first(self):
        cases = [
            ("its window closed", lambda d, shell: d.run(["wmctrl", "-c", "Korvo"])),
            ("SIGTERM", lambda d, shell: shell.send_signal(signal.SIGTERM)),
            ("SIGHUP", lambda d, shell: shell.send_signal(signal.SIGHUP)),
        ]
        for what, end in cases:
            with self.subTest(what), Desktop() as d:
                u = prepare(d, new_program_text="#!/bin/sh\nsleep 6\nexit 1\n")
                with UpdateSite(u.work, {DOWNLOAD: "file:" + u.archive}) as site:
                    site.write_feed(NEW, DOWNLOAD, u.signature)
                    shell = d.start_with_studio_page(program=u.program, env=site.env(u.keys))
                    before = folder_fingerprint(u.install)
                    offer_and_download(self, shell)
                    self.assertEqual(status_of(shell, "korvo_update_install")["state"], "installing")
                    self.assertTrue(wait_for(lambda: program_is(u.program, u.new_program), 30), stderr_of(shell))
                    end(d, shell)
                    time.sleep(1)
                    self.assertIsNone(shell.poll(), "the old shell waits out the new program\n" + stderr_of(shell))
                    self.assertEqual(shell.wait(30), 0, stderr_of(shell))
                    self.assertIn("the new program ended before it came up", stderr_of(shell))
                    self.assert_untouched(d, u, before)
                    # The next start is the old version, with its Studio page.
                    again = d.start_with_studio_page(program=u.program, port=shell.port, env=site.env(u.keys))
                    self.assertEqual(status_of(again, "korvo_update_state")["current"], CURRENT)

if __name__ == "__main__":
    unittest.main()
