"""Frame rate of a busy page: the shell's window against a bare WebKitGTK view with WebKit's defaults.

The page is the stand-in Studio's own page with a scene added to it (through its test control): 400 cards
with rounded corners and shadows and a panel that slides in and out over them, as a CSS animation. Two
measurements, each the number of animation frames (requestAnimationFrame) the page gets in 4 s, after 2 s
that are not counted:
  - animated: the panel slides, nothing else moves;
  - scrolling: the page scrolls down by 6 px every frame, as a held arrow key or a wheel would.
Both in a window of 1280x800 at scale 1 and at scale 2 (GDK_SCALE=2, 2560x1600 pixels), each on a fresh
private desktop (Xvfb, openbox, session bus). The shell starts its Studio as it always does; the bare view
(build/bench/bare_webview) loads the page of a stand-in started the same way. The runs alternate between
the two, so that whatever else the machine does falls on both alike.

The goal: the shell gets at least 0.95x the bare view's frame rate in every row.

usage: python3 bench/page_frames.py [runs]      (default 3)
Each figure is a median over the runs; the load average printed first says how quiet the machine was.
"""
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import BUILD, Desktop, http_json, wait_for  # noqa: E402
from startup import start_standin  # noqa: E402

BARE = os.path.join(BUILD, "bench", "bare_webview")
WIDTH, HEIGHT = 1280, 800
GOAL = 0.95

SCENE = """
(() => {
  const style = document.createElement('style');
  style.textContent = `
    #bench-cards { position: absolute; left: 0; top: 0; width: 100%; display: grid;
      grid-template-columns: repeat(8, 1fr); gap: 12px; padding: 12px; box-sizing: border-box;
      background: #eef0f4; z-index: 2147483646; }
    .bench-card { height: 120px; border-radius: 10px; background: linear-gradient(#fff, #e4e8f0);
      box-shadow: 0 2px 6px rgba(0,0,0,.25); padding: 8px; font: 13px sans-serif; color: #333; }
    #bench-panel { position: fixed; top: 0; right: 0; width: 360px; height: 100%; background: #2b2f3a;
      color: #fff; box-shadow: -4px 0 16px rgba(0,0,0,.4); z-index: 2147483647;
      animation: bench-slide 1.2s ease-in-out infinite alternate; }
    @keyframes bench-slide { from { transform: translateX(100%); } to { transform: translateX(0); } }`;
  document.head.appendChild(style);
  const cards = document.createElement('div');
  cards.id = 'bench-cards';
  for (let i = 0; i < 400; i++) {
    const card = document.createElement('div');
    card.className = 'bench-card';
    card.textContent = 'Task ' + (i + 1) + ': a card with a little text on it';
    cards.appendChild(card);
  }
  document.body.appendChild(cards);
  const panel = document.createElement('div');
  panel.id = 'bench-panel';
  panel.textContent = 'Panel';
  document.body.appendChild(panel);
  return true;
})()
"""

# Counts animation frames for `seconds`; with `step`, scrolls by that many pixels each frame (back to the
# top at the end of the page).
MEASURE = """
new Promise((resolve) => {
  const step = %d, seconds = %f;
  scrollTo(0, 0);
  let frames = 0, start = null;
  const tick = (now) => {
    if (start === null) start = now;
    else frames++;
    if (step) {
      if (scrollY + innerHeight >= document.documentElement.scrollHeight - step) scrollTo(0, 0);
      else scrollBy(0, step);
    }
    if (now - start < seconds * 1000) requestAnimationFrame(tick);
    else resolve(frames / ((now - start) / 1000));
  };
  requestAnimationFrame(tick);
})
"""

MODES = (("animated", 0), ("scrolling", 6))


def evaluate(port, script):
    """Runs `script` in the page through the stand-in's test control; its value."""
    reply = http_json(port, "POST", "/test/eval", {"page": "main", "script": script})
    if not reply or not reply.get("ok"):
        raise RuntimeError("the page did not run the script: %r" % (reply,))
    return reply["value"]


def size_window(d, window, scale):
    """Gives the window a client area of WIDTH x HEIGHT (times the scale in pixels)."""
    d.run(["xdotool", "windowsize", window, str(WIDTH * scale), str(HEIGHT * scale)])
    wait_for(lambda: d.geometry(window)[2:] == (WIDTH * scale, HEIGHT * scale), 5)


def measure(port, scale, d, window):
    size_window(d, window, scale)
    time.sleep(1)
    evaluate(port, SCENE)
    result = {}
    for mode, step in MODES:
        evaluate(port, MEASURE % (step, 2.0))  # settles: the first frames draw every card
        result[mode] = evaluate(port, MEASURE % (step, 4.0))
    return result


def screen_for(scale):
    return "%dx%d" % (WIDTH * scale + 240, HEIGHT * scale + 100)


def run_shell(scale):
    with Desktop(screen_for(scale)) as d:
        shell = d.start_with_studio_page(env={"GDK_SCALE": str(scale)}, timeout=60)
        window = wait_for(lambda: d.windows(), 10)[0]
        return measure(shell.port, scale, d, window)


def run_bare(scale):
    with Desktop(screen_for(scale)) as d:
        _, port, env, studio = start_standin(d)
        viewer = subprocess.Popen([BARE, "http://127.0.0.1:%d/" % port], env=dict(env, GDK_SCALE=str(scale)),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        d.children.append(viewer)
        if not d.wait_for_studio_page(port, 60):
            raise RuntimeError("the bare view did not load the page")
        window = wait_for(lambda: d.windows("Bare"), 10)[0]
        result = measure(port, scale, d, window)
        studio.stdin.close()
        return result


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    print("load average before the runs: %.2f %.2f %.2f on %d processors" % (*os.getloadavg(), os.cpu_count()))
    results = {}
    for _ in range(runs):
        for scale in (1, 2):
            for kind, run in (("shell", run_shell), ("bare", run_bare)):
                results.setdefault((kind, scale), []).append(run(scale))
    print("load average after the runs: %.2f %.2f %.2f" % os.getloadavg())
    print("runs: %d each; frames per second, medians (range)" % runs)
    print("%-22s %18s %18s %10s" % ("", "shell", "bare WebKitGTK", "shell/bare"))
    met = True
    for scale in (1, 2):
        for mode, _ in MODES:
            shell = [r[mode] for r in results[("shell", scale)]]
            bare = [r[mode] for r in results[("bare", scale)]]
            ratio = statistics.median(shell) / statistics.median(bare)
            met = met and ratio >= GOAL
            print("%-22s %7.1f (%4.1f-%4.1f) %7.1f (%4.1f-%4.1f) %9.2fx" % (
                "%s, scale %d" % (mode, scale), statistics.median(shell), min(shell), max(shell),
                statistics.median(bare), min(bare), max(bare), ratio))
    print("goal: the shell >= %.2fx the bare view in every row: %s" % (GOAL, "met" if met else "NOT met"))


if __name__ == "__main__":
    main()
