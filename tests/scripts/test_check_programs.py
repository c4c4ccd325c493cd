"""The setup's check of the outside programs: with the PATH lacking one listed program it stops and names
the program and its package; with every program there it passes."""
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SETUP = os.path.join(ROOT, "scripts", "setup")


def table():
    listed = subprocess.run(["/bin/bash", SETUP, "--list-programs"], capture_output=True, text=True, check=True)
    return [tuple(line.split()) for line in listed.stdout.splitlines()]


class CheckPrograms(unittest.TestCase):
    def run_check(self, leave_out):
        """Runs the check with a PATH of one folder holding a link to every program on the PATH-searched
        rows but `leave_out`."""
        with tempfile.TemporaryDirectory() as folder:
            for program, _ in table():
                if program == leave_out or program.startswith(("/", "python3:")):
                    continue
                found = shutil.which(program)
                self.assertIsNotNone(found, "%s is not installed on this machine" % program)
                os.symlink(found, os.path.join(folder, program))
            return subprocess.run(["/bin/bash", SETUP, "--check-programs"], env={"PATH": folder},
                                  capture_output=True, text=True)

    def test_every_program_there_passes(self):
        r = self.run_check(None)
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_a_missing_program_is_named_with_its_package(self):
        cases = [("Xvfb", "xvfb"), ("xmodmap", "x11-xserver-utils"), ("sha256sum", "coreutils")]
        for program, package in cases:
            with self.subTest(program=program):
                r = self.run_check(program)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, "setup: %s is missing; its package is %s\n" % (program, package))


if __name__ == "__main__":
    unittest.main()
