#!/usr/bin/env python3
"""The boot menu on OVMF ia32 through the serial console, as a person at a
PC-ANSI terminal sees it: the menu in its box laid out for the console's
80x50 mode, its countdown, the arrow keys moving the highlight, the command
line (`c`, TAB completing a command and a file name, Escape back to the
menu), Enter booting the highlighted entry to the Linux marker, and the
entry editor (`e`) whose changed kernel argument reaches /proc/cmdline.

The serial bytes are played onto an 80x50 screen of cells (cursor moves,
clearing, colours, code-page-437 box characters), so the checks read rows
and colours rather than the byte stream."""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import linux_assets  # noqa: E402
import ovmf  # noqa: E402

W, H = 80, 50
CONFIG = b"""set timeout=60
menuentry "Debian 686" {
  linux (${root})/vmlinuz console=ttyS0 panic=-1 entry=first
  initrd (${root})/initrd.img
}
menuentry "Second entry" {
  linux (${root})/vmlinuz console=ttyS0 panic=-1 entry=second
  initrd (${root})/initrd.img
}
menuentry "Third" {
  echo third
}
"""
WELCOME = b"hello from the disk\n"

# Keys as the firmware's PC-ANSI serial terminal wants them.
DOWN, UP, ESC = b"\x1b[B", b"\x1b[A", b"\x1b"
CTRL_E, CTRL_X = b"\x05", b"\x18"
HIGHLIGHT = ("30", "47")  # black on light grey
NORMAL = ("37", "40")


class AnsiScreen:
    """Cells of an ANSI terminal fed with the console's bytes."""

    CSI = re.compile(rb"\x1b\[([0-9;]*)([A-Za-z])")
    PARTIAL = re.compile(rb"\x1b(\[[0-9;]*)?$")

    def __init__(self):
        self.chars = [[" "] * W for _ in range(H)]
        self.colors = [[NORMAL] * W for _ in range(H)]
        self.x = self.y = 0
        self.fg, self.bg = NORMAL

    def feed(self, data):
        i = 0
        while i < len(data):
            b = data[i]
            if b == 0x1B:
                m = self.CSI.match(data, i)
                if not m:
                    if self.PARTIAL.match(data, i):
                        return data[i:]  # cut by the read: kept for later
                    i += 1
                    continue
                self.csi(m.group(1).decode(), m.group(2).decode())
                i = m.end()
                continue
            if b == 0x0D:
                self.x = 0
            elif b == 0x0A:
                self.line_feed()
            elif b == 0x08:
                self.x = max(0, self.x - 1)
            elif b >= 0x20:
                self.chars[self.y][self.x] = bytes([b]).decode("cp437")
                self.colors[self.y][self.x] = (self.fg, self.bg)
                self.x += 1
                if self.x >= W:
                    self.x = 0
                    self.line_feed()
            i += 1
        return b""

    def line_feed(self):
        if self.y < H - 1:
            self.y += 1
        else:
            self.chars = self.chars[1:] + [[" "] * W]
            self.colors = self.colors[1:] + [[NORMAL] * W]

    def csi(self, params, final):
        nums = [int(p) if p else 0 for p in params.split(";")] if params else []
        if final in "Hf":
            row = nums[0] if nums else 1
            col = nums[1] if len(nums) > 1 else 1
            self.y, self.x = min(max(row, 1), H) - 1, min(max(col, 1), W) - 1
        elif final == "J":
            self.chars = [[" "] * W for _ in range(H)]
            self.colors = [[(self.fg, self.bg)] * W for _ in range(H)]
        elif final == "m":
            for n in nums or [0]:
                if n == 0:
                    self.fg, self.bg = NORMAL
                elif 30 <= n <= 37:
                    self.fg = str(n)
                elif 40 <= n <= 47:
                    self.bg = str(n)

    def row(self, y):
        return "".join(self.chars[y])

    def color(self, x, y):
        return self.colors[y][x]

    def __str__(self):
        return "\n".join("%2d|%s|" % (y, self.row(y)) for y in range(H))


class MenuMachine(ovmf.Machine):
    """A machine whose console also plays onto a screen."""

    def start(self):
        self.screen = AnsiScreen()
        self._pending = b""
        super().start()

    def _clean_more(self, data):
        super()._clean_more(data)
        self._pending = self.screen.feed(self._pending + data)

    def wait_screen(self, what, check, timeout=30):
        """Waits until CHECK(screen) holds; fails with the screen."""
        deadline = time.monotonic() + timeout
        while True:
            self._pump(0.2)
            if check(self.screen):
                return
            if time.monotonic() > deadline or not self.alive():
                raise ovmf.Failure("timed out waiting for %s; the screen:\n%s" % (what, self.screen))

    def key(self, data):
        """A key in one write, so that its escape sequence is not cut."""
        os.write(self.wfd, data)
        time.sleep(0.1)


def highlighted(s, y):
    return all(s.color(x, y) == HIGHLIGHT for x in range(2, W - 5)) and s.color(W - 5, y) != HIGHLIGHT


def text_area(s):
    """The editor's text: its rows joined where a "\\" goes on."""
    out = ""
    for y in range(4, H - 9):
        row = s.row(y)
        out += row[3 : W - 6] + ("" if row[W - 6] == "\\" else "\n")
    return out


def make_disk(work, assets):
    image = os.path.join(ovmf.EFI_DIR, "vesk.efi")
    ovmf.need(image)
    files = {ovmf.BOOT_PATH: image, "EFI/BOOT/vesk.cfg": CONFIG, "vmlinuz": assets["686"],
             "initrd.img": assets["initrd"], "welcome.txt": WELCOME}
    disk = work.path("disk.img")
    ovmf.make_gpt_disk(disk, 80, [{"size_mb": 72, "files": files}])
    return disk


def menu_and_command_line(t, assets):
    work = ovmf.Workdir("menu-keys")
    with MenuMachine(work, [make_disk(work, assets)], memory_mb=512) as m:
        m.expect("booted automatically in", timeout=240)
        m.wait_screen("the menu", lambda s: "Third" in s.row(6))
        s = m.screen
        t.check("the box laid out for 80x50: top border on row 3, bottom on row 41",
                s.row(3)[1:77] == "\u250c" + "\u2500" * 74 + "\u2510"
                and s.row(41)[1:77] == "\u2514" + "\u2500" * 74 + "\u2518"
                and s.row(40)[1] == "\u2502", str(s))
        t.check("the entries, the first highlighted",
                s.row(4)[2:12] == "Debian 686" and s.row(5)[2:14] == "Second entry"
                and highlighted(s, 4) and not highlighted(s, 5), str(s))
        t.check("the help with the firmware's arrows and the countdown on row 47",
                "Use the ^ and v keys" in s.row(43)
                and "The highlighted entry will be booted automatically in" in s.row(47), str(s))

        m.key(DOWN)
        m.wait_screen("the highlight on the second entry", lambda s: highlighted(s, 5))
        t.check("Down moves the highlight and stops the countdown",
                not highlighted(m.screen, 4) and m.screen.row(47).strip() == "", str(m.screen))
        m.key(DOWN)
        m.key(UP)
        m.wait_screen("Down, Up", lambda s: highlighted(s, 5) and not highlighted(s, 6))

        m.type("c")
        m.expect("sh:vesk> ", timeout=30)
        t.check("c gives the prompt", True)
        m.type("ec\t")
        m.wait_screen("the completed command", lambda s: s.row(s.y).startswith("sh:vesk> echo "))
        m.type("hi\r")
        out = m.expect("sh:vesk> ", timeout=20)
        t.check("TAB completes a command name", out.strip().endswith("echo hi\nhi"), out)
        m.type("cat /welc\t")
        m.expect("cat /welcome.txt ", timeout=20)
        m.type("\r")
        out = m.expect("sh:vesk> ", timeout=20)
        t.check("TAB completes a file name, which then opens",
                "hello from the disk" in out, out)

        # A lone Escape reaches the application about 2 s after it is sent.
        m.key(ESC)
        m.wait_screen("the menu again", lambda s: "Use the ^ and v keys" in s.row(43)
                      and highlighted(s, 5), timeout=20)
        t.check("Escape returns from the command line to the menu", True)

        m.type("\r")
        booted = m.expect(linux_assets.MARKER + ": ", timeout=240)
        cmdline = m.expect("\n", timeout=10).strip()
        t.check("Enter boots the highlighted entry",
                cmdline.endswith("entry=second"), cmdline + "\n" + booted[-500:])


def edited_boot(t, assets):
    work = ovmf.Workdir("menu-editor")
    with MenuMachine(work, [make_disk(work, assets)], memory_mb=512) as m:
        m.expect("booted automatically in", timeout=240)
        m.type("e")
        m.wait_screen("the editor", lambda s: "Minimum Emacs-like screen editing" in s.row(43)
                      and s.row(4)[3:8] == "linux")
        t.check("e opens the editor on the entry's text", True)
        m.key(CTRL_E)
        m.type(" vesk.edited=yes")
        m.wait_screen("the edited line", lambda s: "vesk.edited=yes" in text_area(s))
        m.key(CTRL_X)
        booted = m.expect(linux_assets.MARKER + ": ", timeout=240)
        cmdline = m.expect("\n", timeout=10).strip()
        t.check("the edited kernel argument reaches /proc/cmdline",
                "entry=first vesk.edited=yes" in cmdline and "Booting a command list" in booted,
                cmdline)


def main():
    t = ovmf.Checks("e2e menu")
    try:
        assets = linux_assets.prepare()
    except (ovmf.Failure, OSError) as e:
        t.fail("prepare the kernel and the initramfs", str(e))
        return t.finish()
    for part in (menu_and_command_line, edited_boot):
        try:
            part(t, assets)
        except ovmf.Failure as e:
            t.fail(part.__name__.replace("_", " "), str(e))
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
