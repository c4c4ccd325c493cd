"""What the shell's window draws of a page, read from the screen: 3D transforms as WebKit's compositor draws
them (a card turned to its back with its back face hidden is not seen; a turned square in perspective is a
trapezoid, its near edge taller than its far one)."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop import Desktop, run_script, screenshot_path  # noqa: E402

GREEN, RED, BLUE = (0, 255, 0), (255, 0, 0), (0, 0, 255)

# Fixed over the whole page: a green ground, a red card turned away (hidden back face) and a blue square
# turned 60 degrees in a 400 px perspective, its left edge the near one.
SCENE = """
(() => {
  const scene = document.createElement('div');
  scene.innerHTML = `
    <div style="position:fixed;inset:0;z-index:2147483647;background:#00ff00">
      <div id="card" style="position:absolute;left:40px;top:40px;width:240px;height:240px;background:#ff0000;
           transform:rotateY(180deg);backface-visibility:hidden"></div>
      <div style="position:absolute;left:400px;top:40px;width:240px;height:240px;perspective:400px">
        <div style="width:240px;height:240px;background:#0000ff;transform:rotateY(60deg)"></div>
      </div>
    </div>`;
  document.body.appendChild(scene);
  return [innerWidth, innerHeight];
})()
"""


def read_pixels(png, x, y, width, height):
    """The (r, g, b) rows of a part of a screenshot."""
    data = subprocess.run(["convert", png, "-crop", "%dx%d+%d+%d" % (width, height, x, y), "+repage", "-depth", "8",
                           "ppm:-"], capture_output=True, check=True, timeout=60).stdout
    # P6 header: magic, width, height, maximum, each followed by one white-space byte.
    fields, at = [], 0
    while len(fields) < 4:
        end = at
        while data[end:end + 1] not in (b" ", b"\n", b"\t", b"\r"):
            end += 1
        if end > at:
            fields.append(data[at:end])
        at = end + 1
    w, h = int(fields[1]), int(fields[2])
    body = data[at:at + w * h * 3]
    return [[tuple(body[(row * w + col) * 3:(row * w + col) * 3 + 3]) for col in range(w)] for row in range(h)]


def near(pixel, colour):
    return all(abs(a - b) <= 40 for a, b in zip(pixel, colour))


def column_height(rows, col, colour):
    return sum(1 for row in rows if near(row[col], colour))


class PageDrawing(unittest.TestCase):
    def test_3d_transforms_are_drawn_as_webkits_compositor_draws_them(self):
        with Desktop("1280x800") as d:
            shell = d.start_with_studio_page()
            reply = run_script(shell, SCENE)
            self.assertTrue(reply and reply.get("ok"), reply)
            inner_width, inner_height = reply["value"]
            x, y, width, height = d.geometry(d.windows()[0])
            # The page fills the window's client area from its top left corner.
            self.assertEqual((width, height), (inner_width, inner_height))
            png = screenshot_path("drawing-3d.png")
            deadline = time.monotonic() + 20
            while True:
                d.run(["import", "-window", "root", png])
                rows = read_pixels(png, x, y, 700, 320)
                if near(rows[10][10], GREEN) or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            self.assertTrue(near(rows[10][10], GREEN), "the scene is drawn over the page: %s" % (rows[10][10],))
            # The card's back face is hidden: its whole area shows the ground.
            card = [rows[r][c] for r in range(50, 270, 10) for c in range(50, 270, 10)]
            self.assertEqual([p for p in card if not near(p, GREEN)], [], "the turned-away card is not drawn")
            # The square in perspective: blue columns at its left and right ends, the near (left) edge taller.
            blue_columns = [c for c in range(380, 700) if column_height(rows, c, BLUE) > 0]
            self.assertTrue(blue_columns, "the turned square is drawn")
            left = column_height(rows, blue_columns[0] + 2, BLUE)
            right = column_height(rows, blue_columns[-1] - 2, BLUE)
            self.assertGreater(left, right * 1.3, "a trapezoid, not a flat rectangle: %d against %d px" % (left, right))


if __name__ == "__main__":
    unittest.main()
