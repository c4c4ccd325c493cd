"""Start-up benchmark: the shell against the floor, a bare WebKitGTK window.

For each run, on a fresh private desktop (Xvfb, session bus, empty home):
  - shell: build/korvo starts, finds no Studio, starts the stand-in, verifies it, fetches a launch token
    and shows the Studio page. Measured: start to main window mapped (the start-up page), start to
    Studio page loaded (the page's own load report), and the memory of the shell with its web
    processes once the page is shown: resident (RSS), private (USS: what ending them would free) and
    proportional (PSS: shared library pages divided among the processes that map them), from
    /proc/<pid>/smaps_rollup, the Studio's Node.js left out.
    The shell also writes its start-up trace (KORVO_STARTUP_TRACE): the timeline gives the median time of
    each step from the same start.
  - floor: korvo-node starts the same stand-in; once it answers, a bare WebKitGTK window with WebKit's
    defaults loads the same page. Measured from the same start, the same way.

  - chromium (when Debian's chromium is installed: apt-get install chromium): the alternative a user has,
    `chromium --app=<Studio page>` with a fresh profile, started the same way as the floor.

usage: python3 bench/startup.py [runs]      (default 7)
Each figure is a median over the runs; the load average printed first says how quiet the machine was.
Goals: start to Studio page at most 0.85x the floor's, and no private memory (USS) beyond the floor's: the
shell adds nothing of its own to what WebKit itself needs. Chromium's figures are printed beside them.
"""
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from desktop import BUILD, Desktop, free_port, http_json, wait_for  # noqa: E402
from processes import tree_cpu_seconds, tree_memory_kib, tree_rss_kib  # noqa: E402

NODE = os.path.join(BUILD, "korvo-node")
STANDIN = os.path.join(ROOT, "studio-standin", "korvo-protected.mjs")
BARE = os.path.join(BUILD, "bench", "bare_webview")


def idle_cpu_percent(root_pid, seconds=5):
    """CPU the tree uses while nothing happens, as a percentage of one core."""
    before = tree_cpu_seconds(root_pid)
    time.sleep(seconds)
    return 100.0 * (tree_cpu_seconds(root_pid) - before) / seconds


# Memory is read this long after the page's load: for about a second after its first paint WebKit's
# window process holds some 5 MiB more (the bare view as much as the shell), so a reading at one second
# falls either side of that by chance.
SETTLE_SECONDS = 2

# The trace names a page by its scheme: the start-up page's is korvo, the Studio page's http.
PAGE_STEPS = ("page committed", "first paint", "load finished")


def read_timeline(path, start):
    """{step: seconds from start} from the shell's trace, each step's first time; a page step counts for
    the start-up page before the Studio page is requested and for the Studio page after."""
    steps = {}
    requested = False
    with open(path) as f:
        for line in f:
            micros, _, step = line.rstrip("\n").partition(" ")
            at = int(micros) / 1e6 - start
            if step == "Studio page requested":
                requested = True
            kind = next((k for k in PAGE_STEPS if step.startswith(k + " ")), None)
            if kind:
                scheme = step[len(kind) + 1:]
                if requested and scheme == "http":
                    step = "Studio page " + kind.replace("page ", "")
                elif not requested and scheme == "korvo":
                    step = "start-up page " + kind.replace("page ", "")
                else:
                    continue
            steps.setdefault(step, at)
    return steps


def memory(root_pid):
    """RSS, and USS and PSS with their split by process name."""
    m = tree_memory_kib(root_pid)
    return {"rss": tree_rss_kib(root_pid), "uss": m["uss"], "pss": m["pss"], "by_name": m["by_name"]}


def run_shell():
    with Desktop("1440x900") as d:
        trace = os.path.join(d.tmp, "startup-trace")
        start = time.monotonic()
        shell = d.start_korvo(env={"KORVO_STARTUP_TRACE": trace})
        wait_for(lambda: d.windows(), 30, 0.005)
        mapped = time.monotonic() - start
        if not d.wait_for_studio_page(shell.port, 60, 0.01):
            raise RuntimeError("the Studio page did not load")
        loaded = time.monotonic() - start
        time.sleep(SETTLE_SECONDS)
        return mapped, loaded, memory(shell.pid), idle_cpu_percent(shell.pid), read_timeline(trace, start)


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
    time.sleep(SETTLE_SECONDS)
    return mapped, loaded, memory(viewer.pid), idle_cpu_percent(viewer.pid), {}


def run_floor():
    with Desktop("1440x900") as d:
        start, port, env, studio = start_standin(d)
        result = measure_viewer(d, [BARE, "http://127.0.0.1:%d/" % port], env, port, start,
                                lambda: d.windows("Bare"))
        studio.stdin.close()
        return result


CHROMIUM = "/usr/bin/chromium"
# The shell shows the Studio page in at most this share of the floor's time.
LOADED_GOAL = 0.85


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


def median_of(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def print_timeline(runs):
    """The shell's steps in the order of their median times, with the step before each one."""
    names = {name for r in runs for name in r}
    rows = sorted((median_of(r.get(n) for r in runs), n) for n in names)
    print("shell start-up timeline (median ms from the start; +: after the step above; runs that lack a step leave it out)")
    before = 0.0
    for at, name in rows:
        print("  %-34s %7.0f ms %+8.0f ms" % (name, at * 1000, (at - before) * 1000))
        before = at


def print_memory_split(runs):
    """Median USS and PSS by process name."""
    names = sorted({n for r in runs for n in r["by_name"]})
    for name in names:
        uss = median_of(r["by_name"].get(name, {}).get("uss") for r in runs)
        pss = median_of(r["by_name"].get(name, {}).get("pss") for r in runs)
        print("    %-22s USS %7.1f MiB   PSS %7.1f MiB" % (name, uss / 1024, pss / 1024))


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    kinds = {"shell": run_shell, "floor": run_floor}
    if os.path.exists(CHROMIUM):
        kinds["chromium"] = run_chromium
    else:
        print("(chromium is not installed: the comparison with it is left out; apt-get install chromium adds it)")
    print("load average before the runs: %.2f %.2f %.2f on %d processors" % (*os.getloadavg(), os.cpu_count()))
    results = {k: [] for k in kinds}
    order = list(kinds)
    for i in range(runs):
        # Alternate, and each round starts with the next kind: the processes a run leaves ending (Chromium's
        # many) would otherwise always slow the same kind's start after them. A pause lets them go.
        for k in order[i % len(order):] + order[:i % len(order)]:
            results[k].append(kinds[k]())
            time.sleep(1)
    med = {}
    for k, v in results.items():
        med[k] = {"mapped": median_of(r[0] for r in v), "loaded": median_of(r[1] for r in v),
                  "cpu": median_of(r[3] for r in v)}
        for m in ("rss", "uss", "pss"):
            med[k][m] = median_of(r[2][m] for r in v)
            med[k][m + " range"] = (min(r[2][m] for r in v), max(r[2][m] for r in v))
    print("runs: %d each (medians; memory once the page is shown, with the web processes, Node.js left out)" % runs)
    print("%-15s %16s %21s %10s %10s %10s %9s" % ("", "start to window", "start to Studio page", "RSS", "USS", "PSS",
                                                   "idle CPU"))
    for k in kinds:
        m = med[k]
        print("%-15s %13.0f ms %18.0f ms %6.0f MiB %6.0f MiB %6.0f MiB %7.2f %%" % (
            k, m["mapped"] * 1000, m["loaded"] * 1000, m["rss"] / 1024, m["uss"] / 1024, m["pss"] / 1024, m["cpu"]))
    for k in kinds:
        if k == "shell":
            continue
        s, f = med["shell"], med[k]
        print("%-15s %15.2fx %20.2fx %9.2fx %9.2fx %9.2fx" % (
            "shell/" + k, s["mapped"] / f["mapped"], s["loaded"] / f["loaded"], s["rss"] / f["rss"],
            s["uss"] / f["uss"], s["pss"] / f["pss"]))
    s, f = med["shell"], med["floor"]
    print("goal: start to Studio page <= %.2fx the floor's: %.2fx, %s" % (
        LOADED_GOAL, s["loaded"] / f["loaded"], "met" if s["loaded"] <= LOADED_GOAL * f["loaded"] else "NOT met"))
    print("goal: no private memory beyond the floor's (USS <= 1.00x): %.2fx, %s" % (
        s["uss"] / f["uss"], "met" if s["uss"] <= f["uss"] else "NOT met"))
    print("(ratios: the shell's figure over the other's; idle CPU: the 5 s after the page is shown, each program with its")
    print(" helper processes, the Studio's Node.js left out)")
    print("(the floor's window appears only once the stand-in answers; the shell shows its start-up page first)")
    for k in kinds:
        lo, hi = med[k]["uss range"]
        plo, phi = med[k]["pss range"]
        print("%s: USS %.0f-%.0f MiB, PSS %.0f-%.0f MiB over the runs; by process (medians):" % (
            k, lo / 1024, hi / 1024, plo / 1024, phi / 1024))
        print_memory_split([r[2] for r in results[k]])
    print_timeline([r[4] for r in results["shell"]])


if __name__ == "__main__":
    main()
