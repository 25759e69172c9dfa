"""Runs vesk-emu with typed keys and reads the text screen it leaves
(--screen-dump): what a person at the console would see, cell by cell.
Shared by the menu, editor and command-line tests."""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import ovmf  # noqa: E402

EMU = os.environ.get("VESK_EMU") or os.path.join(ovmf.BIN, "vesk-emu")
IMAGE = os.path.join(ovmf.EFI_DIR, "vesk.efi")

# What the firmware console writes for the menu's characters.
BOX = {"h": "\u2500", "v": "\u2502", "tl": "\u250c", "tr": "\u2510", "bl": "\u2514",
       "br": "\u2518"}
UP, DOWN, LEFT, RIGHT = "\u25b2", "\u25bc", "\u25c4", "\u25ba"


class Screen:
    """A parsed screen dump: rows of text, attributes, the cursor."""

    def __init__(self, dump):
        lines = dump.split("\n")
        self.width, self.height = (int(n) for n in lines[0].split()[1].split("x"))
        cur = lines[1].split()
        self.cursor = (int(cur[1]), int(cur[2]))
        self.cursor_visible = cur[3] == "visible"
        i = lines.index("text") + 1
        self.rows = [line[1:-1] for line in lines[i : i + self.height]]
        legend = lines[i + self.height].split()[1:]
        symbols = {d[0]: int(d[2:], 16) for d in legend}
        first = i + self.height + 1
        self.attrs = [[symbols[c] for c in line[1:-1]] for line in lines[first : first + self.height]]
        if any(len(r) != self.width for r in self.rows + self.attrs):
            raise ValueError("screen dump rows of the wrong width")

    def row(self, y):
        return self.rows[y]

    def text(self):
        return "\n".join(r.rstrip() for r in self.rows)

    def attr(self, x, y):
        return self.attrs[y][x]

    def find(self, needle):
        """(x, y) of the first place the text stands, or None."""
        for y, r in enumerate(self.rows):
            x = r.find(needle)
            if x >= 0:
                return (x, y)
        return None

    def __str__(self):
        return "\n".join("%2d|%s|" % (y, r) for y, r in enumerate(self.rows))


class Run:
    def __init__(self, status, screen, stdout, stderr):
        self.status = status
        self.screen = screen
        self.stdout = stdout
        self.stderr = stderr


def run(keys, config=None, size=None, disks=(), args=(), timeout=120):
    """One run of the default image: CONFIG (text) as the configuration,
    KEYS typed (vesk-emu escapes), SIZE "COLSxROWS", DISKS hard disk images
    (the first one the boot disk). Returns a Run."""
    ovmf.need(EMU, IMAGE)
    with tempfile.TemporaryDirectory(prefix="vesk-screen-") as tmp:
        dump = os.path.join(tmp, "screen.txt")
        cmd = [EMU, "--deterministic", "--image", IMAGE, "--keys", keys, "--screen-dump", dump]
        if config is not None:
            path = os.path.join(tmp, "test.cfg")
            with open(path, "w") as f:
                f.write(config)
            cmd += ["--script", path]
        if size:
            cmd += ["--screen", size]
        for d in disks:
            cmd += ["--disk", d]
        if disks:
            cmd += ["--snapshot", "--boot", "0:/" + ovmf.BOOT_PATH]
        cmd += list(args)
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=timeout)
        with open(dump, encoding="utf-8") as f:
            screen = Screen(f.read())
    return Run(r.returncode, screen, r.stdout, r.stderr.decode("utf-8", "replace"))


def menu_config(titles, extra=""):
    """A configuration whose entries echo their number."""
    out = [extra]
    for i, t in enumerate(titles):
        out.append('menuentry "%s" {\n  echo entry %d ran\n}' % (t, i))
    return "\n".join(out) + "\n"
