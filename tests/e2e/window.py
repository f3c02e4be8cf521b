"""The launcher window on an X display, driven as a player drives it: the window found by its
title, clicks and keys sent with xdotool, its pixels read back from screenshots."""

import os
import subprocess
import time

TITLE = "Morvane: Kelbrin"

# Where the page's controls are in the 1100 x 660 page, in page pixels, and boxes around them.
PLAY = (958, 597)
PLAY_BOX = (846, 556, 1074, 640)
PAUSE = (771, 583)  # Resume takes its place
PAUSE_BOX = (738, 571, 806, 598)
NOTES_BOX = (30, 180, 725, 535)
CONTINUE_BOX = (640, 388, 735, 425)  # the password dialog's main button
DIALOG_TEXT_BOX = (360, 265, 740, 315)

# The page's colours.
INK = (7, 8, 7)
SEL = (184, 29, 32)  # the main buttons' frame and the "NEW" tag
SEL_HI = (224, 56, 58)  # a refused password's text


def xdotool(*args):
    return subprocess.run(["xdotool"] + [str(a) for a in args], check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()


def wait_until(predicate, timeout=20, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def launcher_windows():
    """The visible top-level windows titled like the launcher."""
    p = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % TITLE],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return [int(w) for w in p.stdout.split()]


class Window:
    def __init__(self, wid):
        self.wid = wid

    @classmethod
    def find(cls, timeout=30):
        wids = wait_until(launcher_windows, timeout, "the launcher window")
        return cls(wids[0])

    def title(self):
        return xdotool("getwindowname", self.wid).strip()

    def geometry(self):
        values = dict(line.split("=", 1) for line in
                      xdotool("getwindowgeometry", "--shell", self.wid).split())
        return int(values["WIDTH"]), int(values["HEIGHT"])

    def activate(self):
        xdotool("windowactivate", "--sync", self.wid)

    def click(self, at):
        self.activate()
        xdotool("mousemove", "--window", self.wid, at[0], at[1])
        xdotool("click", "1")

    def type(self, text):
        self.activate()
        xdotool("type", "--delay", "20", text)
        xdotool("key", "Return")

    def minimize(self):
        xdotool("windowminimize", "--sync", self.wid)

    def close(self):
        """As the close button does: the window manager asks the window to close."""
        self.activate()
        xdotool("key", "alt+F4")

    def states(self):
        p = subprocess.run(["xprop", "-id", str(self.wid), "_NET_WM_STATE"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return p.stdout.decode()

    def wait_drawn(self, timeout=30):
        """Until the page covers the window (the web view draws a moment after it maps)."""
        def dark():
            shot = self.screenshot()
            grid = [shot.at(x, y)
                    for x in range(0, shot.width, 50) for y in range(0, shot.height, 50)]
            return sum(sum(p) for p in grid) / (3 * len(grid)) < 100
        wait_until(dark, timeout, "the page")

    def wait_for(self, box, colour, least, timeout=30, what="a colour"):
        """Until at least `least` pixels in box are near colour; returns the last screenshot."""
        def seen():
            shot = self.screenshot()
            return shot if shot.count(box, near(colour)) >= least else None
        return wait_until(seen, timeout, what)

    def screenshot(self, path=None):
        """The page's pixels; saved as a PNG too when path is given."""
        if path:
            subprocess.run(["import", "-window", str(self.wid), path], check=True)
        raw = subprocess.run(["import", "-window", str(self.wid), "-depth", "8", "rgb:-"],
                             check=True, stdout=subprocess.PIPE).stdout
        width, height = self.geometry()
        return Pixels(raw, width, height)


class Pixels:
    def __init__(self, raw, width, height):
        self.raw, self.width, self.height = raw, width, height

    def at(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.raw[i:i + 3])

    def count(self, box, predicate):
        """How many pixels in box (x0, y0, x1, y1) satisfy predicate((r, g, b))."""
        x0, y0, x1, y1 = box
        return sum(1 for y in range(y0, y1) for x in range(x0, x1) if predicate(self.at(x, y)))


def near(colour, tolerance=40):
    return lambda p: all(abs(a - b) <= tolerance for a, b in zip(p, colour))
