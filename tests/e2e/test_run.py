"""The main job without a display (scripts/run-headless.py), run on copies of the program folder the build
lays out, so that the build folder the other tests use is never changed."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop import ROOT  # noqa: E402
from update_fixture import RELEASE  # noqa: E402

HEADLESS = os.path.join(ROOT, "scripts", "run-headless.py")
MISSING_STUDIO = ("The start-up page says: This copy of Korvo is missing its Studio files. Reinstall Korvo from "
                  "https://korvo.app/#download")


class HeadlessRun(unittest.TestCase):
    def test_exits_0_only_when_the_studio_page_is_shown(self):
        cases = [
            ("the whole program folder", None, 0, "Korvo showed the Studio page "),
            ("without its Studio files", os.path.join("resources", "korvo"), 1, MISSING_STUDIO),
        ]
        for name, removed, code, said in cases:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="korvo-run-") as tmp:
                folder = os.path.join(tmp, "build")
                shutil.copytree(RELEASE, folder, symlinks=True)
                if removed:
                    shutil.rmtree(os.path.join(folder, removed))
                run = subprocess.run([sys.executable, HEADLESS], env=dict(os.environ, KORVO_BUILD_DIR=folder),
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
                self.assertEqual(run.returncode, code, run.stdout + run.stderr)
                self.assertTrue(any(line.startswith(said) for line in run.stdout.splitlines()), run.stdout)
                self.assertTrue(os.path.isfile(os.path.join(folder, "screenshots", "run.png")))


if __name__ == "__main__":
    unittest.main()
