#!/usr/bin/env python3
"""The boot menu and the entry editor in vesk-emu, driven by typed keys and
checked on the text screen the run leaves (--screen-dump): the box and its
entries on screens of several sizes, scrolling, the countdown, every menu
key, the editor's keys, booting an edited copy, and odd or tiny screens.

Run: python3 tests/emu/test_menu.py   (build directory from $VESK_BUILD)
"""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _screen import BOX, DOWN, RIGHT, UP, menu_config, run  # noqa: E402

ESC = "\\e"
HOME, PGDN, END, PGUP, DN, UPK = "\\x01", "\\x03", "\\x05", "\\x07", "\\x0e", "\\x10"
CTRL = {c: "\\x%02x" % (ord(c) - 96) for c in "abcdefklnopxy"}


def titles(n):
    return ["Entry %d" % i for i in range(n)]


class Layout(unittest.TestCase):
    """The page at different sizes: box, entries, highlight, help, marks."""

    def check_page(self, size, w, h):
        r = run("", menu_config(["Alpha", "Beta", "Gamma"]), size=size)
        s = r.screen
        self.assertIn("ZOR VESK  version 1.96", s.row(1))
        self.assertEqual(s.row(1).index("ZOR"), (w - 30) // 2)
        self.assertEqual(s.row(3)[1:w - 3], BOX["tl"] + BOX["h"] * (w - 6) + BOX["tr"], s)
        for y in range(4, h - 9):
            self.assertEqual((s.row(y)[1], s.row(y)[w - 4]), (BOX["v"], BOX["v"]), y)
        self.assertEqual(s.row(h - 9)[1:w - 3], BOX["bl"] + BOX["h"] * (w - 6) + BOX["br"])
        self.assertEqual(s.row(4)[2:w - 5].rstrip(), "Alpha")
        self.assertEqual(s.row(6)[2:8], "Gamma ")
        self.assertEqual(s.row(h - 7).strip(),
                         "Use the %s and %s keys to select which entry is highlighted." % (UP, DOWN))
        self.assertTrue(s.row(h - 5).startswith("      commands before booting or 'c'"))
        # Highlight from column 2 to W - 6, then one normal cell.
        self.assertEqual({s.attr(x, 4) for x in range(2, w - 5)}, {0x70})
        self.assertEqual(s.attr(w - 5, 4), 0x07)
        self.assertEqual(s.attr(2, 5), 0x07)
        self.assertEqual((s.row(4)[w - 3], s.row(h - 10)[w - 3]), (" ", " "))
        self.assertEqual(s.cursor, (w - 5, 4))
        self.assertFalse(s.cursor_visible)

    def test_sizes(self):
        for size, w, h in (("80x25", 80, 25), ("100x31", 100, 31), ("128x40", 128, 40),
                           ("80x50", 80, 50)):
            with self.subTest(size=size):
                self.check_page(size, w, h)

    def test_long_title_and_colours(self):
        long = "x" * 71 + "yz" + "w" * 20
        cfg = menu_config([long, "b" * 72], "set menu_color_normal=white/blue\n"
                          "set menu_color_highlight=yellow/red\n")
        s = run("", cfg).screen
        self.assertEqual(s.row(4)[2:76], "x" * 71 + "y" + RIGHT + " ")
        self.assertEqual(s.row(5)[2:76], "b" * 72 + "  ")
        self.assertEqual(s.attr(2, 4), 0x4E)
        self.assertEqual(s.attr(74, 4), 0x4E)
        self.assertEqual(s.attr(2, 5), 0x1F)
        self.assertEqual(s.attr(1, 3), 0x1F)  # the box
        self.assertEqual(s.attr(6, 18), 0x07)  # the help text keeps the terminal's

    def test_scrolling_window(self):
        # 30 entries, default 20 on 25 rows (a window of 12): first 9, offset 11.
        s = run("", menu_config(titles(30), "set default=20\n")).screen
        self.assertEqual(s.row(4)[2:12].rstrip(), "Entry 9")
        self.assertEqual(s.row(15)[2:12].rstrip(), "Entry 20")
        self.assertEqual(s.attr(2, 15), 0x70)
        self.assertEqual((s.row(4)[77], s.row(15)[77]), (UP, DOWN))
        # At the end nothing follows: no down mark.
        s = run(END, menu_config(titles(30))).screen
        self.assertEqual((s.row(4)[77], s.row(15)[77]), (UP, " "))
        self.assertEqual(s.row(15)[2:12].rstrip(), "Entry 29")

    def test_menuviewer_naming_nothing_uses_text(self):
        s = run("", menu_config(["A"], "set menuviewer=fancy\n")).screen
        self.assertEqual(s.row(3)[1], BOX["tl"])


class Keys(unittest.TestCase):
    """Every menu key: which entry ends on the window's first row and which
    is highlighted, on a menu of 30 entries (window of 12)."""

    CASES = [
        # keys, first entry shown, highlighted
        ("", 0, 0),
        (DN, 0, 1),
        ("v", 0, 1),
        ("\\e[B", 0, 1),
        (DN * 3 + UPK, 0, 2),
        (DN + "^", 0, 0),
        (UPK, 0, 0),  # nothing above entry 0
        (DN * 12, 1, 12),  # the window scrolls by one
        (DN * 12 + UPK * 11 + UPK, 0, 0),
        (END, 18, 29),
        (END + DN, 18, 29),
        (END + HOME, 0, 0),
        (PGDN, 0, 11),  # from the top row: the window's last row
        (PGDN + PGDN, 12, 23),  # a whole window follows: one page on
        (PGDN * 3, 18, 29),  # then the last entry
        (END + PGUP, 6, 17),
        (END + PGUP + PGUP + PGUP, 0, 0),  # first is 0: the top row
        (DN * 2 + PGUP, 0, 0),
        ("\\e[F", 18, 29),  # End as the firmware's terminal sends it
        (ESC, 0, 0),  # Escape does nothing in the top-level menu
        ("q", 0, 0),
    ]

    def test_keys(self):
        cfg = menu_config(titles(30))
        for keys, first, high in self.CASES:
            with self.subTest(keys=keys):
                s = run(keys, cfg).screen
                self.assertEqual(s.row(4)[2:12].rstrip(), "Entry %d" % first, s)
                row = 4 + high - first
                self.assertEqual(s.row(row)[2:12].rstrip(), "Entry %d" % high, s)
                self.assertEqual(s.attr(2, row), 0x70, s)
                self.assertEqual(sum(s.attr(2, y) == 0x70 for y in range(4, 16)), 1, s)
                self.assertEqual(s.cursor, (75, row))

    def test_short_menu_page_keys(self):
        cfg = menu_config(titles(3))
        for keys, high in ((PGDN, 2), (END, 2), (END + PGUP, 0), (PGDN + PGDN, 2)):
            with self.subTest(keys=keys):
                s = run(keys, cfg).screen
                self.assertEqual(s.attr(2, 4 + high), 0x70, s)

    def test_choosing_boots(self):
        cfg = menu_config(titles(3))
        for keys in (DN + "\\n", DN + "\\r", DN + "\\x06", DN + "\\e[C"):
            with self.subTest(keys=keys):
                r = run(keys, cfg)
                self.assertIn(b"entry 1 ran", r.stdout)
                self.assertNotIn(b"Booting '", r.stdout)  # only automatic boots say so

    def test_failed_boot_waits_then_menu(self):
        cfg = 'menuentry "Broken" {\n  no_such_command\n}\nmenuentry "Other" {\n  echo x\n}\n'
        r = run("\\n", cfg)
        self.assertIn("Press any key to continue...", r.screen.text())
        self.assertIn("error: ", r.screen.text())
        s = run("\\nz" + DN, cfg).screen
        self.assertEqual(s.attr(2, 5), 0x70, s)  # the menu again, Down worked

    def test_command_line_and_back(self):
        cfg = menu_config(titles(3))
        r = run(DN + "cecho hi\\n" + ESC + DN, cfg)
        s = r.screen
        self.assertIn(b"sh:vesk> ", r.stdout)
        self.assertIn(b"ESC at any time exits.", r.stdout)
        self.assertIn(b"hi", r.stdout)
        # The menu is back with the highlight where it was.
        self.assertEqual(s.row(3)[1], BOX["tl"])
        self.assertEqual(s.attr(2, 6), 0x70, s)

    def test_nested_menu_escape(self):
        # configfile from the menu's command line shows a nested menu; its
        # help offers Escape, which leaves it for the command line again.
        cfg = 'menuentry "Top" {\n  echo top\n}\n'
        with tempfile.NamedTemporaryFile(suffix=".img") as d:
            d.write(b'menuentry "Sub entry" {\n  echo sub\n}\n'.ljust(512, b"\n"))
            d.flush()
            keys = "cconfigfile (hd0)0+1\\n"
            s = run(keys, cfg, args=("--disk", d.name, "--snapshot")).screen
            self.assertEqual(s.row(4)[2:11], "Sub entry")
            self.assertIn("ESC to return previous menu.", s.text())
            s = run(keys + ESC, cfg, args=("--disk", d.name, "--snapshot")).screen
            self.assertEqual(s.row(5)[:9], "sh:vesk> ")
            self.assertEqual(s.cursor, (9, 5))
            s = run(keys + ESC + ESC + DN, cfg, args=("--disk", d.name, "--snapshot")).screen
            self.assertEqual(s.row(4)[2:5], "Top")


class Countdown(unittest.TestCase):
    def test_expiry_boots_the_default(self):
        r = run("", menu_config(titles(3), "set timeout=2\nset default=2\n"))
        out = r.stdout.decode()
        self.assertIn("The highlighted entry will be booted automatically in 2s.", out)
        self.assertIn("1s.    ", out)
        self.assertIn("  Booting 'Entry 2'", r.screen.text())
        self.assertIn("entry 2 ran", r.screen.text())
        self.assertIn("Failed to boot default entries.", r.screen.text())

    def test_zero_boots_at_once_and_a_failure_shows_the_menu(self):
        r = run("", menu_config(titles(2), "set timeout=0\nset default=1\n"))
        self.assertNotIn(BOX["tl"], r.stdout.decode())
        self.assertIn("entry 1 ran", r.screen.text())
        # After the failure and a key, the menu (not another boot).
        r = run("x", menu_config(titles(2), "set timeout=0\nset default=1\n"))
        self.assertEqual(r.stdout.decode().count("entry 1 ran"), 1)
        self.assertEqual(r.screen.row(3)[1], BOX["tl"])
        self.assertEqual(r.screen.attr(2, 5), 0x70)

    def test_a_key_stops_it(self):
        cfg = menu_config(titles(3), "set timeout=3\nset fallback=\"1 2\"\n")
        # The key comes a second in: 3, 2, then the line is blanked.
        r = run("\\pv", cfg)
        out = r.stdout.decode()
        self.assertIn("2s.", out)
        self.assertNotIn("1s.", out)
        s = r.screen
        self.assertEqual(s.row(22).strip(), "")
        self.assertEqual(s.attr(2, 5), 0x70)
        self.assertNotIn("ran", out)
        # timeout and fallback are gone.
        r = run("\\pcecho t=$timeout f=$fallback\\n", cfg)
        self.assertIn("t= f=", r.screen.text())

    def test_keys_during_countdown_are_each_acted_on(self):
        cfg = menu_config(titles(30), "set timeout=2\n")
        s = run(DN * 500 + UPK * 3 + "\\p" + DN, cfg).screen
        self.assertEqual(s.row(13)[2:12].rstrip(), "Entry 27", s)
        self.assertEqual(s.attr(2, 13), 0x70)


class Editor(unittest.TestCase):
    CFG = 'menuentry "Edit me" {\n  echo one\n  echo two\n}\nmenuentry "B" {\n  echo b\n}\n'

    def edit(self, keys, cfg=None, size=None):
        return run("e" + keys, cfg or self.CFG, size=size).screen

    def area(self, s, rows=3):
        return [s.row(4 + i)[3:74].rstrip() for i in range(rows)]

    def test_opens_with_the_text(self):
        s = self.edit("")
        self.assertEqual(self.area(s), ["echo one", "echo two", ""])
        self.assertIn("Minimum Emacs-like screen editing is supported. TAB lists", s.text())
        self.assertEqual(s.cursor, (3, 4))
        self.assertTrue(s.cursor_visible)

    def test_keys(self):
        C = CTRL
        cases = [
            ("X", ["Xecho one", "echo two"]),
            (C["e"] + "!", ["echo one!", "echo two"]),
            (C["f"] * 3 + C["d"], ["ech one", "echo two"]),
            ("\\e[3~", ["cho one", "echo two"]),
            (C["e"] + "\\x08\\x08", ["echo o", "echo two"]),
            (C["n"] + "\\x08", ["echo oneecho two", ""]),  # Backspace joins
            (C["e"] + C["d"], ["echo oneecho two", ""]),  # Delete at the end joins
            (C["f"] * 4 + "\\n", ["echo", " one", "echo two"]),  # split
            (C["f"] * 4 + C["o"] + "X", ["echoX", " one", "echo two"]),
            (C["f"] * 3 + C["k"], ["ech", "echo two"]),
            (C["f"] * 3 + C["k"] + C["e"] + C["y"], ["echo one", "echo two"]),
            (C["f"] * 3 + C["k"] + C["k"] + C["k"] + C["y"] + C["y"],
             ["echo one", "echo twoo one", "echo two"]),
            (C["e"] + C["b"] * 9 + "X", ["Xecho one", "echo two"]),  # stops at the start
            (C["e"] + C["f"] + "X", ["echo one", "Xecho two"]),  # end: the next line
            (C["n"] + C["b"] + "X", ["echo oneX", "echo two"]),
            (C["f"] * 6 + C["n"] + "X", ["echo one", "echo tXwo"]),
            (C["n"] * 5 + "X", ["echo one", "echo twoX"]),  # last line: its end
            (C["n"] + C["p"] * 3 + "X", ["Xecho one", "echo two"]),  # first: its start
            (C["e"] + C["a"] + "X", ["Xecho one", "echo two"]),
            ("\\e[F\\e[HX", ["Xecho one", "echo two"]),
            ("\\x12\\x13\\x14\\x15", ["echo one", "echo two"]),  # Ctrl-r to Ctrl-u: nothing
            (C["l"] + "Z", ["Zecho one", "echo two"]),
        ]
        for keys, want in cases:
            with self.subTest(keys=keys):
                s = self.edit(keys)
                self.assertEqual(self.area(s, len(want)), want, s)

    def test_real_column_kept_by_vertical_moves(self):
        cfg = 'menuentry "E" {\n  echo long line\n  ab\n  echo long\n}\n'
        s = self.edit(CTRL["f"] * 7 + CTRL["n"] + CTRL["n"] + "X", cfg)
        self.assertEqual(self.area(s), ["echo long line", "ab", "echo loXng"])

    def test_escape_discards_and_boot_runs_the_edited_copy(self):
        s = run("e" + CTRL["e"] + " edited" + ESC + "e", self.CFG).screen
        self.assertEqual(self.area(s, 2), ["echo one", "echo two"])
        r = run("e" + CTRL["e"] + " edited  " + CTRL["x"], self.CFG)
        out = r.stdout.decode()
        self.assertIn("  Booting a command list", out)
        self.assertIn("Booting a command list\n\r\n\rone edited\n\rtwo\n", out)
        # The editor comes back with the trimmed text; the entry is unchanged.
        r = run("e" + CTRL["e"] + " edited  " + CTRL["x"] + "z" + ESC + "\\n", self.CFG)
        self.assertRegex(r.stdout.decode(), r" one\n\rtwo\n")
        s = run("e" + "  " + CTRL["x"] + "z", self.CFG).screen
        self.assertEqual(self.area(s, 2), ["zecho one", "echo two"])

    def test_boot_stops_at_a_failing_line(self):
        cfg = 'menuentry "E" {\n  no_such_command\n  echo after\n}\n'
        s = run("e" + CTRL["x"], cfg).screen
        self.assertEqual(s.row(0).strip(), "Booting a command list")
        self.assertEqual(s.row(2).strip(), "error: unknown command `no_such_command'")
        self.assertEqual(s.row(4).strip(), "Press any key to continue...")

    def test_command_line_from_the_editor(self):
        r = run("e" + CTRL["c"] + "echo from the editor\\n" + ESC + "X", self.CFG)
        self.assertIn(b"from the editor", r.stdout)
        self.assertEqual(self.area(r.screen, 1), ["Xecho one"])

    def test_completion_lists_a_page(self):
        s = self.edit(CTRL["e"] + "\\nc\\t")
        self.assertEqual(s.row(22), "   Possible commands are:" + " " * 55)
        self.assertTrue(s.row(23).startswith("     cat chainloader cmp configfile crc"), s)
        self.assertEqual(s.cursor, (4, 5))
        # The next key blanks the listing.
        s = self.edit(CTRL["e"] + "\\nc\\th")
        self.assertEqual((s.row(22).strip(), s.row(23).strip()), ("", ""))
        self.assertEqual(self.area(s, 2), ["echo one", "ch"])
        s = self.edit(CTRL["e"] + "\\nech\\t")
        self.assertEqual(self.area(s, 2), ["echo one", "echo"])
        self.assertEqual(s.cursor, (8, 5))

    def test_completion_pages(self):
        # All commands: more than a page of candidates on a narrow screen.
        first = self.edit(CTRL["e"] + "\\n\\t", size="40x25")
        self.assertTrue(first.row(23).startswith("     "), first)
        self.assertEqual(first.row(23)[35], RIGHT, first)
        second = self.edit(CTRL["e"] + "\\n\\t\\t", size="40x25")
        self.assertEqual(second.row(23)[4], "\u25c4", second)

    def test_long_lines_and_scrolling(self):
        # 300 characters on one line wrap into rows of 71 with "\" marks;
        # 40 lines scroll the window.
        s = self.edit(CTRL["e"] + "a" * 300)
        self.assertEqual(s.row(4)[3:74], "echo one" + "a" * 63)
        self.assertEqual(s.row(4)[74], "\\")
        self.assertEqual(s.row(8)[74], " ")
        self.assertEqual(s.row(8)[3:8], "aaaaa")
        self.assertEqual(s.cursor, (3 + 308 % 71, 4 + 308 // 71))
        s = self.edit(CTRL["e"] + "\\nline" * 40)
        self.assertEqual(s.row(15)[3:10], "line   ")
        self.assertEqual(s.cursor, (7, 15))
        self.assertEqual((s.row(4)[77], s.row(15)[77]), (UP, DOWN))  # "echo two" follows
        s = self.edit(CTRL["n"] + CTRL["e"] + "\\nline" * 40)
        self.assertEqual((s.row(4)[77], s.row(15)[77]), (UP, " "))
        s = self.edit(CTRL["e"] + "\\nline" * 40 + CTRL["p"] * 39)
        self.assertEqual(s.cursor[1], 4)
        self.assertEqual((s.row(4)[77], s.row(15)[77]), (UP, DOWN))
        self.assertEqual(s.row(5)[3:10], "line   ")


class OddScreens(unittest.TestCase):
    def test_tiny_and_narrow_screens(self):
        plain = menu_config(titles(10))
        counting = menu_config(titles(10), "set timeout=1\n")
        for size in ("20x5", "20x13", "40x14", "30x8", "255x255"):
            w, h = (int(n) for n in size.split("x"))
            for keys, cfg in (("", counting), (DN * 4 + END + PGUP, plain),
                              ("e" + CTRL["e"] + "x" * 200 + "\\t\\t", plain),
                              ("c" + "y" * 300 + "\\t" + ESC, plain)):
                with self.subTest(size=size, keys=keys):
                    r = run(keys, cfg, size=size)
                    self.assertIn(r.status, (0, 1), r.stderr)
                    s = r.screen
                    self.assertEqual((s.width, s.height), (w, h))
                    self.assertTrue(0 <= s.cursor[0] < w and 0 <= s.cursor[1] < h)
        s = run(DN, menu_config(titles(10)), size="20x5").screen
        self.assertEqual(s.row(0)[1], BOX["tl"])
        self.assertEqual(s.row(1)[2:9], "Entry 1")
        self.assertEqual(s.attr(2, 1), 0x70)

    def test_short_countdown_text_on_a_narrow_screen(self):
        r = run("", menu_config(titles(2), "set timeout=1\n"), size="40x25")
        self.assertIn("Booting in 1s.", r.stdout.decode())


if __name__ == "__main__":
    unittest.main()
