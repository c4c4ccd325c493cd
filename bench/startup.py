"""Start-up benchmark: the shell against the floor, a bare WebKitGTK window.

For each run, on a fresh private desktop (Xvfb, session bus, empty home):
  - shell: build/korvo starts, finds no Studio, starts the stand-in, verifies it, fetches a launch token
    and shows the Studio page. Measured: start to main window mapped (the start-up page), start to
    Studio page loaded (the page's own load report), and resident memory of the shell with its web
    processes once the page is shown.
  - floor: korvo-node starts the same stand-in; once it answers, a bare WebKitGTK window loads the
    same page. Measured from the same start, the same way.

  - chromium (when Debian's chromium is installed: apt-get install chromium): the alternative a user has,
    `chromium --app=<Studio page>` with a fresh profile, started the same way as the floor.

usage: python3 bench/startup.py [runs]      (default 7)
"""
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from desktop import BUILD, Desktop, free_port, http_json, wait_for  # noqa: E402
from processes import tree_cpu_seconds, tree_rss_kib  # noqa: E402

NODE = os.path.join(BUILD, "korvo-node")
STANDIN = os.path.join(ROOT, "studio-standin", "korvo-protected.mjs")
BARE = os.path.join(BUILD, "bench", "bare_webview")


def idle_cpu_percent(root_pid, seconds=5):
    """CPU the tree uses while nothing happens, as a percentage of one core."""
    before = tree_cpu_seconds(root_pid)
    time.sleep(seconds)
    return 100.0 * (tree_cpu_seconds(root_pid) - before) / seconds


def run_shell():
    with Desktop("1440x900") as d:
        start = time.monotonic()
        shell = d.start_korvo()
        wait_for(lambda: d.windows(), 30, 0.005)
        mapped = time.monotonic() - start
        if not d.wait_for_studio_page(shell.port, 60, 0.01):
            raise RuntimeError("the Studio page did not load")
        loaded = time.monotonic() - start
        time.sleep(1)
        rss = tree_rss_kib(shell.pid)
        return mapped, loaded, rss, idle_cpu_percent(shell.pid)


def start_standin(d):
    """Starts the stand-in with korvo-node and waits until it answers: what the floor and Chromium need
    before they can show the page. Returns the start time, the port, the environment and the process."""
    port = free_port()
    env = dict(d.env, STUDIO_STANDIN_TEST="1", QRV_STOP_ON_STDIN_EOF="1", QRV_DATA_DIR=d.data_dir)
    start = time.monotonic()
    studio = subprocess.Popen([NODE, STANDIN, "app", "--port", str(port), "--host", "127.0.0.1"], env=env,
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d.children.append(studio)
    wait_for(lambda: http_json(port, "GET", "/api/update-check/busy", timeout=1) is not None, 30, 0.01)
    return start, port, env, studio


def measure_viewer(d, argv, env, port, start, window_appeared):
    """Runs a program that shows the page and measures it like the shell."""
    viewer = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d.children.append(viewer)
    wait_for(window_appeared, 60, 0.005)
    mapped = time.monotonic() - start
    if not d.wait_for_studio_page(port, 60, 0.01):
        raise RuntimeError("%s did not load the page" % os.path.basename(argv[0]))
    loaded = time.monotonic() - start
    time.sleep(1)
    return mapped, loaded, tree_rss_kib(viewer.pid), idle_cpu_percent(viewer.pid)


def run_floor():
    with Desktop("1440x900") as d:
        start, port, env, studio = start_standin(d)
        result = measure_viewer(d, [BARE, "http://127.0.0.1:%d/" % port], env, port, start,
                                lambda: d.windows("Bare"))
        studio.stdin.close()
        return result


CHROMIUM = "/usr/bin/chromium"


def run_chromium():
    with Desktop("1440x900") as d:
        start, port, env, studio = start_standin(d)
        argv = [CHROMIUM, "--app=http://127.0.0.1:%d/" % port, "--user-data-dir=" + os.path.join(d.tmp, "chromium"),
                "--no-first-run", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-quic"]
        result = measure_viewer(d, argv, env, port, start, lambda: d.run(
            ["xdotool", "search", "--onlyvisible", "--class", "chromium"]).stdout.strip())
        studio.stdin.close()
        return result


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    kinds = {"shell": run_shell, "floor": run_floor}
    if os.path.exists(CHROMIUM):
        kinds["chromium"] = run_chromium
    else:
        print("(chromium is not installed: the comparison with it is left out; apt-get install chromium adds it)")
    results = {k: [] for k in kinds}
    for i in range(runs):
        # Alternate, so that anything else the machine does falls on all alike.
        for k, run in kinds.items():
            results[k].append(run())
    med = {k: [statistics.median(r[j] for r in v) for j in range(4)] for k, v in results.items()}
    print("runs: %d each (medians)" % runs)
    print("%-15s %18s %22s %16s %14s" % ("", "start to window", "start to Studio page", "resident memory", "idle CPU"))
    for k in kinds:
        m = med[k]
        print("%-15s %15.0f ms %19.0f ms %12.0f MiB %12.2f %%" % (k, m[0] * 1000, m[1] * 1000, m[2] / 1024, m[3]))
    s = med["shell"]
    for k in kinds:
        if k == "shell":
            continue
        f = med[k]
        print("%-15s %17.2fx %21.2fx %15.2fx" % ("shell/" + k, s[0] / f[0], s[1] / f[1], s[2] / f[2]))
    print("(ratios: the shell's figure over the other's; idle CPU: the 5 s after the page is shown, each program with its")
    print(" helper processes, the Studio's Node.js left out)")
    print("(the floor's window appears only once the stand-in answers; the shell shows its start-up page first)")


if __name__ == "__main__":
    main()
