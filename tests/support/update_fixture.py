"""What the self-update tests and the update benchmark share: signing keys made at run time, a copy of the
program in an install folder of its own (the shell updates the folder it runs from), a "new" program that
reports the next version, the archive and feed that offer it, and the local HTTPS server that serves them.

The shell reads the feed at KORVO_TEST_DOWNLOAD_ORIGIN + /updates/latest.json, trusts KORVO_TEST_CA_FILE for
it, and checks signatures with the public key in KORVO_TEST_UPDATE_PUBLIC_KEY (see UpdateSite.env).
"""
import json
import os
import re
import shlex
import shutil
import signal
import struct
import subprocess
import tarfile
import tempfile
import time

from desktop import BUILD, ROOT, wait_for

FEED_PATH = "/updates/latest.json"
# The release folder the build lays out (build/release/, target korvo_release) from its one list of what a
# program folder holds, and the file at its root, the marker: the shell replaces only such a folder. The
# marker names the release's own top-level entries.
RELEASE = os.path.join(BUILD, "release")
RELEASE_MARKER = "korvo-release"
# The file an installation puts into the folders it makes.
INSTALLATION_MARK = "korvo-update-made"
NODE = "korvo-node"
HTTPS_SERVER = os.path.join(ROOT, "tests", "support", "https_server.py")


def running_version():
    """The version compiled into the program: the project's version in CMakeLists.txt."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        found = re.search(r"project\(\s*\S+\s+VERSION\s+(\d+\.\d+\.\d+)", f.read())
    if not found:
        raise RuntimeError("no project(... VERSION x.y.z) in CMakeLists.txt")
    return found.group(1)


def newer_version(version):
    """The version with its minor number one higher and the same length (see make_newer_program), or None
    when the minor number would grow a digit."""
    major, minor, patch = version.split(".")
    newer = "%s.%d.%s" % (major, int(minor) + 1, patch)
    return newer if len(newer) == len(version) else None


def archive_name(version):
    return "korvo-%s-linux-x64.tar.gz" % version


class Keys:
    """A minisign key pair without a password, made in `folder`."""

    def __init__(self, folder, name="key"):
        self.public_file = os.path.join(folder, name + ".pub")
        self.secret_file = os.path.join(folder, name + ".sec")
        subprocess.run(["minisign", "-G", "-W", "-p", self.public_file, "-s", self.secret_file],
                       check=True, capture_output=True)
        with open(self.public_file) as f:
            self.public_text = f.read()

    def sign(self, path, version, trusted=None):
        """The whole .minisig text for the file at `path`, its trusted comment naming `version` (or the
        trusted comment given). Written beside the file as path.minisig."""
        if trusted is None:
            trusted = "timestamp:1\tfile:korvo.tar.gz\tversion:" + version
        signature = path + ".minisig"
        subprocess.run(["minisign", "-S", "-s", self.secret_file, "-m", path, "-x", signature, "-t", trusted],
                       check=True, capture_output=True)
        with open(signature) as f:
            return f.read()


def release_entries():
    """The top-level entries of a release folder (the marker among them), as the build's marker names them
    after its first line."""
    with open(os.path.join(RELEASE, RELEASE_MARKER), encoding="utf-8") as f:
        return f.read().splitlines()[1:]


def mark_release_folder(folder, extra=()):
    """The build's marker in `folder`, naming also the entries `extra` when given."""
    target = os.path.join(folder, RELEASE_MARKER)
    shutil.copyfile(os.path.join(RELEASE, RELEASE_MARKER), target)
    if extra:
        with open(target, "a", encoding="utf-8") as f:
            f.write("".join(name + "\n" for name in extra))


def make_install_folder(parent, program=None, marked=True):
    """<parent>/korvo-app: a copy of the build's release folder, with `program` as its program when given,
    and without the marker when `marked` is false. Returns the folder.

    The Node.js runtime is most of a release's size: in its place the copy holds a small program that runs
    the build's, so that a test does not copy, pack, download and unpack the runtime again and again."""
    folder = os.path.join(parent, "korvo-app")
    shutil.copytree(RELEASE, folder, symlinks=True, ignore=lambda at, _: [NODE] if at == RELEASE else [])
    with open(os.path.join(folder, NODE), "w") as f:
        f.write("#!/bin/sh\nexec %s \"$@\"\n" % shlex.quote(os.path.join(RELEASE, NODE)))
    os.chmod(os.path.join(folder, NODE), 0o755)
    if program:
        shutil.copy2(program, os.path.join(folder, "korvo"))
    if not marked:
        os.remove(os.path.join(folder, RELEASE_MARKER))
    return folder


def executable_ranges(body):
    """(start, end) of each section of an ELF64 program that holds machine code."""
    if body[:5] != b"\x7fELF\x02":
        return []
    offset, = struct.unpack_from("<Q", body, 0x28)
    size, count = struct.unpack_from("<HH", body, 0x3A)
    ranges = []
    for i in range(count):
        _, _, flags, _, start, length = struct.unpack_from("<IIQQQQ", body, offset + i * size)
        if flags & 0x4:  # SHF_EXECINSTR
            ranges.append((start, start + length))
    return ranges


def make_newer_program(program, target, old, new):
    """A copy of `program` that reports the version `new` where it reported `old`.

    The compiler keeps the version as text for some uses and writes it straight into the machine code for
    others: a text this short is stored four bytes at a time as the operands of move and compare
    instructions. So every `old` becomes `new`, and in the code every copy of the first four bytes of `old`
    becomes those of `new`; the two must differ only in those four bytes (hence newer_version raises the
    minor number). False, with nothing written, when that does not hold or `old` is not in the program."""
    if len(old) != len(new) or len(old) < 4 or old[4:] != new[4:]:
        return False
    with open(program, "rb") as f:
        body = bytearray(f.read())
    if old.encode() not in body:
        return False
    body = bytearray(body.replace(old.encode(), new.encode()))
    head_old, head_new = old[:4].encode(), new[:4].encode()
    for start, end in executable_ranges(body):
        body[start:end] = body[start:end].replace(head_old, head_new)
    with open(target, "wb") as f:
        f.write(body)
    os.chmod(target, 0o755)
    return True


def stage_newer_release(install, stage, old, new, program_text=None):
    """`stage` as the release folder of version `new`: the program of the release folder `install` patched
    from `old` to `new` (see make_newer_program; or the script `program_text`), the release's other entries
    from `install`, and the marker. False when the program cannot be patched."""
    os.makedirs(stage, exist_ok=True)
    program = os.path.join(stage, "korvo")
    if not make_newer_program(os.path.join(install, "korvo"), program, old, new):
        return False
    if program_text is not None:
        with open(program, "w") as f:
            f.write(program_text)
    for name in release_entries():
        if name in ("korvo", RELEASE_MARKER):
            continue
        source, target = os.path.join(install, name), os.path.join(stage, name)
        if os.path.isdir(source):
            shutil.copytree(source, target, symlinks=True)
        else:
            shutil.copy2(source, target)
    mark_release_folder(stage)
    return True


def make_archive(folder, target):
    """A .tar.gz of the contents of `folder` at its root (no top folder), as an install folder's new
    contents."""
    with tarfile.open(target, "w:gz") as archive:
        for name in sorted(os.listdir(folder)):
            archive.add(os.path.join(folder, name), arcname=name)
    return os.path.getsize(target)


def folder_fingerprint(folder):
    """Every path under `folder` with its kind, mode and bytes: equal fingerprints, unchanged folders."""
    found = {}
    for top, dirs, files in os.walk(folder):
        dirs.sort()
        for name in dirs + sorted(files):
            path = os.path.join(top, name)
            st = os.lstat(path)
            body = None
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    body = f.read()
            found[os.path.relpath(path, folder)] = (st.st_mode, body)
    return found


def files_starting_with(folder, path, length=4096):
    """Paths of the regular files under `folder` whose first bytes are those of the file at `path`: what a
    download of that file left behind, whole or in part."""
    with open(path, "rb") as f:
        head = f.read(length)
    found = []
    for top, _, files in os.walk(folder):
        for name in files:
            candidate = os.path.join(top, name)
            if os.path.islink(candidate) or not os.path.isfile(candidate):
                continue
            with open(candidate, "rb") as f:
                if f.read(len(head)) == head:
                    found.append(candidate)
    return sorted(found)


def pids_running(program):
    """Ids of the processes whose program file is `program` (by /proc/PID/exe)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/exe" % entry) == program:
                pids.append(int(entry))
        except OSError:
            continue
    return pids


def end_process(pid, timeout=10):
    """SIGTERM to one process this test caused to run, then waits for it to go; SIGKILL when it does not.
    (It is no child of the test, so it is watched through /proc.)"""
    def gone():
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().split(")")[-1].split()[0] == "Z"
        except OSError:
            return True
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        if wait_for(gone, timeout):
            return


def process_memory_kib(pid):
    """(VmHWM, VmRSS) of a process in KiB."""
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
    return int(fields["VmHWM"].split()[0]), int(fields["VmRSS"].split()[0])


class UpdateSite:
    """The feed and the downloads on a local HTTPS server, in `folder`.

    routes maps extra URL paths to https_server.py routes (file:, cut:N:F, ...); the feed is always served
    from a file rewritten by write_feed(), so one server can announce one thing, then another."""

    def __init__(self, folder, routes):
        self.folder = folder
        self.feed_file = os.path.join(folder, "latest.json")
        self.routes = dict(routes)
        self.routes[FEED_PATH] = "file:" + self.feed_file

    def __enter__(self):
        self.write_raw({})
        routes_file = os.path.join(self.folder, "routes.json")
        with open(routes_file, "w") as f:
            json.dump(self.routes, f)
        self.server = subprocess.Popen(["/usr/bin/python3", HTTPS_SERVER, "--routes", routes_file],
                                       stdout=subprocess.PIPE, text=True)
        line = self.server.stdout.readline()
        if not line:
            self.server.wait()
            raise RuntimeError("the HTTPS server did not start")
        info = json.loads(line)
        self.port, self.ca = info["port"], info["ca"]
        self.origin = "https://127.0.0.1:%d" % self.port
        return self

    def __exit__(self, *exc):
        self.server.terminate()
        self.server.wait()
        self.server.stdout.close()

    def url(self, path):
        return self.origin + path

    def write_raw(self, document):
        """The feed's next answer: `document` as JSON, written under a temporary name and renamed, so the
        server never reads half of it."""
        fd, temporary = tempfile.mkstemp(dir=self.folder, prefix=".feed-")
        with os.fdopen(fd, "w") as f:
            json.dump(document, f)
        os.replace(temporary, self.feed_file)

    def write_feed(self, version, path, signature, notes=None):
        document = {"version": version, "url": self.url(path), "signature": signature}
        if notes is not None:
            document["notes"] = notes
        self.write_raw(document)

    def env(self, keys):
        """What the shell needs to use this site and these keys."""
        return {
            "KORVO_TEST_DOWNLOAD_ORIGIN": self.origin,
            "KORVO_TEST_CA_FILE": self.ca,
            "KORVO_TEST_UPDATE_PUBLIC_KEY": keys.public_text,
            "no_proxy": "127.0.0.1",
        }


def wait_for_state(invoke, shell, done, timeout=30, interval=0.01):
    """Polls korvo_update_state until done(status) holds; returns (last status, every status seen)."""
    seen = []
    deadline = time.monotonic() + timeout
    while True:
        reply = invoke(shell, "korvo_update_state")
        status = (reply or {}).get("value")
        if status is not None:
            seen.append(status)
            if done(status):
                return status, seen
        if time.monotonic() >= deadline:
            return status, seen
        time.sleep(interval)
