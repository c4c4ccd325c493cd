"""Update download: how long the shell takes to download and check a 100 MB update, and what it costs in memory.

The time from `korvo_update_download` (sent from the Studio page through the stand-in's control endpoint) to
the state "ready", found by polling `korvo_update_state` every 10 ms, against the same work done by the
standard tools in the same run: `curl --cacert CA -o FILE URL` followed by `minisign -V` of the file (both
together). The archive is 100 MB of random bytes from a local HTTPS server, signed pre-hashed with the
feed's version in the trusted comment; it is never installed, so it need not be a real archive.

Memory: VmHWM (peak) and VmRSS of the shell process before and after the download. A streamed download and
check keep the increase far below the archive's size.

Each round runs a shell of its own (a downloaded update stays "ready" and is not downloaded again), from a
release folder of its own (a copy of the program with the release marker: only such a folder may update).

Installation: the time from `korvo_update_install` to the new program's Studio page answering (polled
`korvo_update_state` reporting the new version), for a real archive of the program patched to report the next
version; against a cold start of that same new program to the same answer.

usage: /usr/bin/python3 bench/update_download.py [rounds]     (default 3; KORVO_BUILD_DIR picks the build folder)
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from desktop import Desktop, http_json, stderr_of  # noqa: E402
from update_fixture import (Keys, UpdateSite, archive_name, end_process, make_archive,  # noqa: E402
                            make_install_folder, newer_version, pids_running, process_memory_kib, running_version,
                            stage_newer_release, wait_for_state)
from processes import tree_pids  # noqa: E402

SIZE = 100 * 1024 * 1024


def invoke(shell, cmd):
    return http_json(shell.port, "POST", "/test/invoke", {"page": "main", "cmd": cmd, "args": {}}, timeout=60)


def shell_round(d, site, keys, program):
    """Seconds from the download command to "ready", and the shell's memory (VmHWM, VmRSS) before and after."""
    shell = d.start_with_studio_page(program=program, env=site.env(keys))
    try:
        invoke(shell, "korvo_update_check")
        status, _ = wait_for_state(invoke, shell, lambda s: s["state"] == "available", timeout=30)
        if status is None or status["state"] != "available":
            raise RuntimeError("no update was offered: %r\n%s" % (status, stderr_of(shell)))
        before = process_memory_kib(shell.pid)
        start = time.monotonic()
        reply = invoke(shell, "korvo_update_download")
        if not reply or reply.get("value", {}).get("state") != "downloading":
            raise RuntimeError("korvo_update_download answered %r\n%s" % (reply, stderr_of(shell)))
        status, _ = wait_for_state(invoke, shell, lambda s: s["state"] != "downloading", timeout=300)
        elapsed = time.monotonic() - start
        if status is None or status["state"] != "ready" or status["downloaded"] != SIZE:
            raise RuntimeError("the download ended as %r\n%s" % (status, stderr_of(shell)))
        after = process_memory_kib(shell.pid)
        return elapsed, before, after
    finally:
        shell.terminate()
        shell.wait(30)


def reference_round(site, keys, path, signature_file, target):
    """Seconds for curl to fetch the same archive and minisign to check it."""
    start = time.monotonic()
    subprocess.run(["curl", "-sS", "--noproxy", "127.0.0.1", "--cacert", site.ca, "-o", target, site.url(path)],
                   check=True)
    subprocess.run(["minisign", "-V", "-q", "-p", keys.public_file, "-m", target, "-x", signature_file], check=True)
    elapsed = time.monotonic() - start
    os.remove(target)
    return elapsed


def end_tree(pid):
    """Ends a shell this benchmark caused to run, and the Studio it started."""
    tree = tree_pids(pid, skip_names=())
    end_process(pid)
    for p in tree:
        end_process(p, timeout=5)


def wait_for_version(shell, version, timeout):
    status, _ = wait_for_state(invoke, shell, lambda s: s["current"] == version, timeout=timeout, interval=0.01)
    if status is None or status["current"] != version:
        raise RuntimeError("the Studio page of version %s did not answer: %r\n%s" % (version, status, stderr_of(shell)))


def install_rounds(d, rounds):
    """Seconds from korvo_update_install to the new program's page answering, and of a cold start of it."""
    current, version = running_version(), newer_version(running_version())
    work = os.path.join(d.tmp, "install")
    stage = os.path.join(work, "stage")
    parent = os.path.join(work, "app")
    install = make_install_folder(parent)
    program = os.path.join(install, "korvo")
    if not stage_newer_release(install, stage, current, version):
        raise RuntimeError("the program's version cannot be patched to the next one")
    archive = os.path.join(work, archive_name(version))
    make_archive(stage, archive)
    keys = Keys(work)
    path = "/downloads/" + archive_name(version)
    installs, colds = [], []
    with UpdateSite(work, {path: "file:" + archive}) as site:
        site.write_feed(version, path, keys.sign(archive, version))
        for _ in range(rounds):
            shutil.rmtree(install)
            make_install_folder(parent)
            shell = d.start_with_studio_page(program=program, env=site.env(keys))
            invoke(shell, "korvo_update_check")
            wait_for_state(invoke, shell, lambda s: s["state"] == "available")
            invoke(shell, "korvo_update_download")
            status, _ = wait_for_state(invoke, shell, lambda s: s["state"] != "downloading")
            if status is None or status["state"] != "ready":
                raise RuntimeError("the download ended as %r\n%s" % (status, stderr_of(shell)))
            start = time.monotonic()
            invoke(shell, "korvo_update_install")
            wait_for_version(shell, version, 60)
            installs.append(time.monotonic() - start)
            shell.wait(30)
            for pid in pids_running(program):
                end_tree(pid)

            start = time.monotonic()
            cold = d.start_korvo(program=program, env=site.env(keys))
            wait_for_version(cold, version, 60)
            colds.append(time.monotonic() - start)
            end_tree(cold.pid)
            cold.wait(30)
    return installs, colds


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    version = newer_version(running_version())
    shell_times, tool_times, hwm_growth, rss_growth, rows = [], [], [], [], []
    with Desktop() as d:
        work = os.path.join(d.tmp, "update")
        os.makedirs(work)
        program = os.path.join(make_install_folder(os.path.join(d.tmp, "app")), "korvo")
        archive = os.path.join(work, archive_name(version))
        with open(archive, "wb") as f:
            for _ in range(SIZE // (1 << 20)):
                f.write(os.urandom(1 << 20))
        keys = Keys(work)
        signature = keys.sign(archive, version)
        path = "/downloads/" + archive_name(version)
        with UpdateSite(work, {path: "file:" + archive}) as site:
            site.write_feed(version, path, signature)
            for _ in range(rounds):
                elapsed, before, after = shell_round(d, site, keys, program)
                shell_times.append(elapsed)
                hwm_growth.append(after[0] - before[0])
                rss_growth.append(after[1] - before[1])
                rows.append((before, after))
                tool_times.append(reference_round(site, keys, path, archive + ".minisig",
                                                  os.path.join(work, "reference.bin")))
        installs, colds = install_rounds(d, rounds)

    def ms(values):
        return "median %7.1f ms  (runs: %s)" % (statistics.median(values) * 1000,
                                              ", ".join("%.0f" % (v * 1000) for v in values))

    print("100 MB update, %d rounds" % rounds)
    print("%-36s %s" % ("korvo_update_download to ready", ms(shell_times)))
    print("%-36s %s" % ("curl + minisign -V", ms(tool_times)))
    print("ratio (shell / tools, medians): %.2fx   (goal <= 1.1)"
          % (statistics.median(shell_times) / statistics.median(tool_times)))
    for i, (before, after) in enumerate(rows, 1):
        print("round %d: VmHWM %7.1f -> %7.1f MiB, VmRSS %7.1f -> %7.1f MiB"
              % (i, before[0] / 1024, after[0] / 1024, before[1] / 1024, after[1] / 1024))
    print("shell memory increase, medians: VmHWM %+.1f MiB, VmRSS %+.1f MiB   (goal: far below %d MiB)"
          % (statistics.median(hwm_growth) / 1024, statistics.median(rss_growth) / 1024, SIZE >> 20))
    print("%-36s %s" % ("korvo_update_install to new page", ms(installs)))
    print("%-36s %s" % ("cold start of the new program", ms(colds)))


if __name__ == "__main__":
    main()
