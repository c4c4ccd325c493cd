// Taps the panel shortcut (Super+Alt+Z) through XTest each time a line arrives on standard input, and
// answers "sent" once the X server has the events: the keyboard side of bench/shortcut_toggle.py
// without a process start per tap.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdio>
#include <string>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 2;
  const KeyCode keys[] = {XKeysymToKeycode(display, XK_Super_L), XKeysymToKeycode(display, XK_Alt_L),
                          XKeysymToKeycode(display, XK_z)};
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    for (KeyCode k : keys) XTestFakeKeyEvent(display, k, True, CurrentTime);
    for (int i = 2; i >= 0; --i) XTestFakeKeyEvent(display, keys[i], False, CurrentTime);
    XSync(display, False);
    std::puts("sent");
    std::fflush(stdout);
  }
  XCloseDisplay(display);
  return 0;
}
