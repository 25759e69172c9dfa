#!/usr/bin/env python3
"""The command line in vesk-emu, driven by typed keys and checked on the
text screen the run leaves: the editing keys and the kill buffer, the
history, TAB completion of commands, options, devices, partitions and file
names (quoted so that the line names the file), and lines and histories of
odd lengths.

Run: python3 tests/emu/test_cmdline.py   (build directory from $VESK_BUILD)
"""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _screen  # noqa: E402
from _screen import ovmf, run  # noqa: E402

ESC = "\\e"
C = {c: "\\x%02x" % (ord(c) - 96) for c in "abdefknpuy"}
LEFT, RIGHT, UP, DOWN, HOME, END, DEL = "\\e[D", "\\e[C", "\\e[A", "\\e[B", "\\e[H", "\\e[F", "\\e[3~"
PROMPT = "sh:vesk> "
ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")

# Files of the boot disk (besides the image), named to test the quoting.
FILES = {
    "boot/vmlinuz": b"kernel\n",
    "boot/my file": b"the file with a blank\n",
    "boot/Bob's.iso": b"an apostrophe\n",
    "boot/$x.cfg": b"a dollar\n",
    "boot/x$y.cfg": b"dollar inside\n",
    "boot/semi;colon": b"a semicolon\n",
    "boot/{brace}": b"braces\n",
    "boot/abc1": b"1\n",
    "boot/abc2": b"2\n",
    "boot/efi/x": b"x\n",
    "welcome.txt": b"hello\n",
}
MANY = 3000


class Disks:
    """The boot disk (a FAT ESP, also holding a directory of MANY files) and
    a GPT disk of two FAT partitions, made once."""

    tmp = None

    @classmethod
    def get(cls):
        if cls.tmp:
            return cls.esp, cls.gpt
        cls.tmp = tempfile.TemporaryDirectory(prefix="vesk-cmdline-")
        d = cls.tmp.name
        files = dict(FILES)
        files[ovmf.BOOT_PATH] = _screen.IMAGE
        cls.esp = ovmf.make_fat(os.path.join(d, "esp.img"), files, size_mb=16)
        many = os.path.join(d, "many")
        os.mkdir(many)
        for i in range(MANY):
            open(os.path.join(many, "name%04d" % i), "w").close()
        ovmf.run(["mcopy", "-s", "-i", cls.esp, many, "::/many"], env=ENV)
        cls.gpt = os.path.join(d, "gpt.img")
        ovmf.make_gpt_disk(cls.gpt, 8, [{"size_mb": 3, "files": {"one": b"1"}, "label": "FIRST"},
                                        {"size_mb": 3, "files": {"two": b"2"}, "label": "SECOND"}])
        return cls.esp, cls.gpt


def at_prompt(keys, size="80x50", disks=True, args=()):
    """Runs KEYS at the command line (no configuration) and returns the screen."""
    ds = Disks.get() if disks else ()
    return run(keys, None, size=size, disks=ds, args=args).screen


def prompt_rows(s):
    """The rows that begin with the prompt, without it."""
    return [r[len(PROMPT):].rstrip() for r in s.rows if r.startswith(PROMPT)]


class Editing(unittest.TestCase):
    def line(self, keys):
        """What the first line becomes when KEYS are typed and Enter."""
        s = at_prompt(keys + "\\n", disks=False)
        return prompt_rows(s)[0]

    def test_keys(self):
        cases = [
            ("abc", "abc"),
            ("abc" + LEFT + "X", "abXc"),
            ("abc" + C["b"] * 5 + "X", "Xabc"),  # not past the start
            ("abc" + HOME + "X" + END + "Y", "XabcY"),
            ("abc" + C["a"] + "X" + C["e"] + "Y", "XabcY"),
            ("abc" + C["a"] + RIGHT * 9 + "X", "abcX"),  # not past the end
            ("abc" + C["a"] + C["f"] + "X", "aXbc"),
            ("abc" + C["a"] + C["d"], "bc"),
            ("abc" + C["a"] + DEL, "bc"),
            ("abc" + C["d"], "abc"),  # nothing under the cursor
            ("abc\\x08", "ab"),
            ("abc" + C["a"] + "\\x08", "abc"),
            ("abcdef" + LEFT * 3 + C["k"], "abc"),
            ("abcdef" + LEFT * 3 + C["k"] + C["a"] + C["y"], "defabc"),
            ("abcdef" + LEFT * 3 + C["u"], "def"),
            ("abcdef" + LEFT * 3 + C["u"] + C["e"] + C["y"] + C["y"], "defabcabc"),
            ("abc" + C["k"] + C["y"], "abc"),  # nothing to kill: no yank either
        ]
        for keys, want in cases:
            with self.subTest(keys=keys):
                self.assertEqual(self.line(keys), want)

    def test_kill_buffer_outlives_the_line(self):
        s = at_prompt("echo abc" + C["u"] + "\\n" + C["y"] + "\\n", disks=False)
        self.assertEqual(prompt_rows(s)[:2], ["", "echo abc"])

    def test_echo_and_leading_blanks(self):
        s = at_prompt("   echo  x\\n", disks=False)
        self.assertIn("x", s.rows[s.find(PROMPT + "   echo  x")[1] + 1])

    def test_wrap_at_79(self):
        # 79 characters after a prompt of 9: the line goes on in the next row
        # at the 71st character; the cursor goes back and forth across rows.
        line = "echo " + "".join(chr(ord("a") + i % 26) for i in range(74))
        s = at_prompt(line, disks=False)
        y = s.find(PROMPT)[1]
        self.assertEqual(s.row(y), PROMPT + line[:70] + " ")
        self.assertEqual(s.row(y + 1).rstrip(), line[70:])
        self.assertEqual(s.cursor, (9, y + 1))
        s = at_prompt(line + LEFT * 10 + "X", disks=False)
        self.assertEqual(s.row(y), PROMPT + line[:69] + "X ")
        self.assertEqual(s.cursor, (0, y + 1))

    def test_10000_characters_and_arrows_past_the_ends(self):
        # The line holds 1599 characters; the rest is refused, also later.
        keys = "echo " + "x" * 10000 + HOME + LEFT * 50 + "y" + END + RIGHT * 50 + "z\\n"
        s = at_prompt(keys, disks=False)
        text = "\n".join(s.rows[s.find(PROMPT)[1]:])
        self.assertNotIn("y", text)
        self.assertNotIn("z", text)
        self.assertEqual(sum(r == "x" * 80 for r in s.rows), 1594 // 80)
        self.assertEqual(s.cursor, (9, 48))
        # Deleting makes room again.
        s = at_prompt("echo " + "x" * 2000 + "\\x08" * 2 + "yz\\n", disks=False)
        self.assertIn("xyz", "\n".join(s.rows))

    def test_long_line_on_a_small_screen(self):
        s = at_prompt("echo " + "x" * 1000 + HOME + "y" + END + "\\x08\\n", size="40x10",
                      disks=False)
        self.assertTrue(0 <= s.cursor[1] < 10)
        self.assertEqual(s.row(9).strip(), PROMPT.strip())

    def test_escape_leaves_the_line(self):
        s = at_prompt("abc" + ESC + "def\\n", disks=False)
        self.assertEqual(prompt_rows(s)[:2], ["abc", "def"])


class History(unittest.TestCase):
    def test_walk(self):
        # After "a" and "b", typing "x" and Up shows "b", Up again "a", Down
        # "b", Down "x".
        base = "echo a\\necho b\\nx"
        for keys, want in ((UP, "echo b"), (UP * 2, "echo a"), (UP * 3, "echo a"),
                           (UP * 2 + DOWN, "echo b"), (UP * 2 + DOWN * 2, "x"),
                           (C["p"] + C["p"] + C["n"] + C["n"] + C["n"], "x")):
            with self.subTest(keys=keys):
                s = at_prompt(base + keys, disks=False)
                self.assertEqual(prompt_rows(s)[-1], want, s)
                self.assertEqual(s.cursor[0], len(PROMPT))

    def test_edits_of_history_lines_are_kept_until_entered(self):
        s = at_prompt("echo a\\n" + UP + "1" + DOWN + UP, disks=False)
        self.assertEqual(prompt_rows(s)[-1], "1echo a")
        # Down on line 0 drops what was typed there since it was stored.
        s = at_prompt("echo a\\nxy" + UP + DOWN + "z" + DOWN, disks=False)
        self.assertEqual(prompt_rows(s)[-1], "xy")

    def test_fifty_lines(self):
        keys = "".join("echo %d\\n" % i for i in range(60))
        s = at_prompt(keys + UP * 49, disks=False)
        self.assertEqual(prompt_rows(s)[-1], "echo 11")
        s = at_prompt(keys + UP * 80, disks=False)
        self.assertEqual(prompt_rows(s)[-1], "echo 11")  # the oldest kept

    def test_empty_lines_are_not_kept(self):
        s = at_prompt("echo a\\n\\n\\n" + UP, disks=False)
        self.assertEqual(prompt_rows(s)[-1], "echo a")


class Completion(unittest.TestCase):
    def complete(self, typed, extra="", size="80x50"):
        """The line after TAB (and EXTRA keys), and the screen."""
        s = at_prompt(typed + "\\t" + extra, size=size)
        return prompt_rows(s)[-1], s

    def test_commands(self):
        self.assertEqual(self.complete("ec")[0], "echo")
        line, s = self.complete("c")
        self.assertEqual(line, "c")
        y = s.find("Possible commands are:")[1]
        self.assertEqual(s.row(y + 1).rstrip(), " cat chainloader cmp configfile crc")
        self.assertEqual(s.row(y - 1).rstrip(), PROMPT + "c")
        self.assertEqual(self.complete("con")[0], "configfile")  # unique
        self.assertEqual(self.complete("ch")[0], "chainloader")
        self.assertEqual(self.complete("zz")[0], "zz")

    def test_options(self):
        line, s = self.complete("ls -")
        y = s.find("Possible arguments are:")[1]
        self.assertEqual(s.row(y + 1).rstrip(),
                         " -u -l -h -a --help --usage --long --human-readable --all")
        self.assertEqual(self.complete("ls --h")[0], "ls --h")
        self.assertEqual(self.complete("ls --hu")[0], "ls --human-readable")
        self.assertEqual(self.complete("ls --al")[0], "ls --all")
        self.assertEqual(self.complete("echo -e")[0], "echo -e")  # exactly: one candidate
        self.assertEqual(self.complete("cat -")[0], "cat -")  # no option table

    def test_devices_and_partitions(self):
        line, s = self.complete("ls (")
        y = s.find("Possible devices are:")[1]
        self.assertEqual(s.row(y + 1).rstrip(), " hd0 hd1")
        self.assertEqual(line, "ls (hd")
        self.assertEqual(self.complete("ls (hd0")[0], "ls (hd0)")
        self.assertEqual(self.complete("ls (hd1")[0], "ls (hd1,")
        line, s = self.complete("ls (hd1,")
        self.assertEqual(line, "ls (hd1,")
        y = s.find("Possible partitions are:")[1]
        self.assertRegex(s.row(y + 1), r"^\s+Partition hd1,1: Filesystem type fat, Label FIRST")
        self.assertRegex(s.row(y + 2), r"^\s+Partition hd1,2: Filesystem type fat, Label SECOND")
        self.assertEqual(self.complete("ls (hd1,2")[0], "ls (hd1,2)")
        self.assertEqual(self.complete("ls (hd1,2)")[0], "ls (hd1,2)/")
        self.assertEqual(self.complete("ls (hd1,2)/")[0], "ls (hd1,2)/two")
        self.assertEqual(self.complete("ls (hd9,")[0], "ls (hd9,")

    def test_files(self):
        cases = [
            ("cat /boot/vm", "cat /boot/vmlinuz"),
            ("cat /bo", "cat /boot/"),
            ("cat /boot/ef", "cat /boot/efi/"),
            ("cat (hd0)/wel", "cat (hd0)/welcome.txt"),
            ("cat /boot/abc", "cat /boot/abc"),  # two: no common part beyond
            ("cat /nothing/x", "cat /nothing/x"),
            ("cat /boot/zzz", "cat /boot/zzz"),
            ("cat /many/name299", "cat /many/name299"),
            ("cat /many/name2999", "cat /many/name2999"),
            ("cat $prefix/../../wel", "cat $prefix/../../welcome.txt"),
        ]
        for typed, want in cases:
            with self.subTest(typed=typed):
                self.assertEqual(self.complete(typed)[0], want)
        line, s = self.complete("cat /many/name")
        self.assertEqual(line, "cat /many/name")
        y = s.rows.index(PROMPT + line.ljust(71))
        self.assertRegex(s.row(y - 1), r" name\d{4}\s*$")

    def test_quoting_follows_the_line(self):
        # The completed name reads back as the name, and the line opens it.
        cases = [
            ("cat /boot/my", "cat /boot/my\\ file", "the file with a blank"),
            ('cat "/boot/my', 'cat "/boot/my file"', "the file with a blank"),
            ("cat '/boot/my", "cat '/boot/my file'", "the file with a blank"),
            ("cat /boot/my\\\\", "cat /boot/my\\ file", "the file with a blank"),
            ("cat /boot/Bo", "cat /boot/Bob\\'s.iso", "an apostrophe"),
            ('cat "/boot/Bo', 'cat "/boot/Bob\'s.iso"', "an apostrophe"),
            ("cat '/boot/Bo", "cat '/boot/Bob'\\''s.iso'", "an apostrophe"),
            ("cat /boot/\\\\$", "cat /boot/\\$x.cfg", "a dollar"),
            ("cat /boot/x", "cat /boot/x\\$y.cfg", "dollar inside"),
            ('cat "/boot/x', 'cat "/boot/x"\\$"y.cfg"', "dollar inside"),
            ("cat '/boot/x", "cat '/boot/x$y.cfg'", "dollar inside"),
            ("cat /boot/se", "cat /boot/semi\\;colon", "a semicolon"),
            ("cat /boot/\\\\{", "cat /boot/\\{brace\\}", "braces"),
        ]
        for typed, want, content in cases:
            with self.subTest(typed=typed):
                s = at_prompt(typed + "\\t\\n")
                rows = [r.rstrip() for r in s.rows]
                y = rows.index(PROMPT + want)
                self.assertEqual(rows[y + 1], content, s)

    def test_no_completion_inside_a_variable_name(self):
        self.assertEqual(self.complete("echo $pre")[0], "echo $pre")

    def test_listing_then_the_line_again(self):
        line, s = self.complete("cat /boot/abc", LEFT * 3 + "X")
        self.assertEqual(line, "cat /boot/Xabc")
        rows = prompt_rows(s)
        self.assertEqual(rows[-2], "cat /boot/abc")


class Heap(unittest.TestCase):
    def test_editing_leaks_nothing(self):
        keys = ("echo " + "x" * 200 + C["u"] + C["y"] + UP + DOWN + "\\t" + C["k"] + "ls -\\t" +
                C["a"] + C["k"] + "cat /boot/my\\t" + C["u"] + "\\n")

        def blocks(times):
            r = run(keys * times, None, disks=Disks.get(), args=("--heap-stats",))
            line = [x for x in r.stderr.splitlines() if "heap:" in x]
            self.assertTrue(line, r.stderr)
            return int(line[0].split()[2])

        # The history keeps up to 50 lines: past that, as many blocks.
        self.assertEqual(blocks(60), blocks(120))


if __name__ == "__main__":
    unittest.main()
