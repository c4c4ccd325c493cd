"""Command round trip: from the Studio page's invoke() to the shell's dispatcher and back.

Runs the real shell with the stand-in Studio on a private desktop, has the Studio page make calls one
after another, and reports the median and 99th percentile of the time each call took, as the page
measures it (performance.now around the promise). WebKit gives pages that clock at 1 ms resolution,
so the percentiles are whole milliseconds; the mean (all calls' time over their number) is finer.

usage: python3 bench/command_roundtrip.py [calls]     (default 10000)
"""
import json
import os
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from desktop import Desktop, http_json  # noqa: E402

BATCH = 1000

COMMANDS = [
    ("korvo_window_theme", {"theme": "system"}, "a task that sets the window's theme"),
    ("korvo_notify_settings", {}, "an inline command"),
    ("korvo_panel_open", {}, "refused by the permission layer"),
]


def evaluate(port, script):
    r = http_json(port, "POST", "/test/eval", {"page": "main", "script": script}, timeout=30)
    if not r or not r.get("ok"):
        raise RuntimeError("the page could not run the benchmark: %r" % (r,))
    return r["value"]


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    with Desktop("1440x900") as d:
        shell = d.start_with_studio_page(record_opens=True)
        print("%d calls each, one after another, timed in the page (milliseconds)" % calls)
        print("%-24s %8s %8s %8s %8s   %s" % ("command", "mean", "p50", "p99", "max", ""))
        for name, args, what in COMMANDS:
            evaluate(shell.port, "window.__times = []; window.__total = 0; true")
            done = 0
            while done < calls:
                n = min(BATCH, calls - done)
                evaluate(shell.port, """(async () => {
                    const start = performance.now();
                    for (let i = 0; i < %d; i++) {
                        const t = performance.now();
                        try { await window.__korvoInvoke(%r, %s); } catch (e) {}
                        window.__times.push(performance.now() - t);
                    }
                    window.__total += performance.now() - start;
                    return true;
                })()""" % (n, name, json.dumps(args)))
                done += n
            stats = evaluate(shell.port, """(() => {
                const t = window.__times.slice().sort((a, b) => a - b);
                const at = q => t[Math.min(t.length - 1, Math.floor(q * t.length))];
                return {p50: at(0.5), p99: at(0.99), max: t[t.length - 1], mean: window.__total / t.length};
            })()""")
            print("%-24s %8.3f %8.0f %8.0f %8.0f   %s" % (name, stats["mean"], stats["p50"], stats["p99"], stats["max"],
                                                           what))


if __name__ == "__main__":
    main()
