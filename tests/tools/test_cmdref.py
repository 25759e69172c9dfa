#!/usr/bin/env python3
"""The generated command reference (BUILD/doc/commands.md) against the
commands the modules really register: each module of the build is linked
on its own (with what it needs) in vesk-emu, and every command it brings
must have its section, with every option of its table; once a `help`
command exists, every command its overview lists must be there too."""

import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import ovmf  # noqa: E402

REFERENCE = os.path.join(ovmf.BUILD, "doc", "commands.md")
PROBE = os.path.join(ovmf.TEST_MODULES_DIR, "cmddump.mod")
CMDREF = os.path.join(ovmf.REPO, "mk", "cmdref.py")


def records(moddir):
    """The probe's records for an image of every module in MODDIR."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([sys.executable, CMDREF, "--emu", os.path.join(ovmf.BIN, "vesk-emu"),
                        "--mkimage", os.path.join(ovmf.BIN, "vesk-mkimage"), "--moddir", moddir,
                        "--probe", PROBE, "--records", "-o", out.name], check=True)
        return json.load(open(out.name))


def deps_of(path):
    """The .moddeps names of a module file (readelf prints each string)."""
    out = subprocess.run(["readelf", "-p", ".moddeps", path], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True).stdout
    return re.findall(r"^\s*\[\s*[0-9a-f]+\]\s+(\S+)$", out, re.M)


class CommandReferenceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ovmf.need(REFERENCE, PROBE, os.path.join(ovmf.BIN, "vesk-emu"))
        with open(REFERENCE) as f:
            cls.text = f.read()
        cls.sections = {}
        for m in re.finditer(r"^### (\S+)\n(.*?)(?=^### |\Z)", cls.text, re.M | re.S):
            cls.sections[m.group(1)] = m.group(2)

    def test_every_module_on_its_own(self):
        mods = sorted(glob.glob(os.path.join(ovmf.EFI_DIR, "*.mod")))
        self.assertTrue(mods)
        seen = set()
        for path in mods:
            name = os.path.basename(path)[:-4]
            with self.subTest(module=name), tempfile.TemporaryDirectory() as d:
                needed, todo = set(), [name]
                while todo:
                    m = todo.pop()
                    if m not in needed:
                        needed.add(m)
                        todo += deps_of(os.path.join(ovmf.EFI_DIR, m + ".mod"))
                for m in needed | {"kernel.img"}:
                    src = os.path.join(ovmf.EFI_DIR, m if m == "kernel.img" else m + ".mod")
                    os.symlink(src, os.path.join(d, os.path.basename(src)))
                # The module's own commands (the kernel's are checked below,
                # with the modules that may override them).
                mine = [r for r in records(d)["commands"] if r["module"] == name]
                seen |= self.check_documented(mine)
        seen |= self.check_documented([r for r in records(ovmf.EFI_DIR)["commands"]
                                       if r["active"] and r["module"] != "cmddump"])
        # Nothing the build does not register.
        self.assertEqual(set(self.sections) - seen, set())

    def check_documented(self, commands):
        for r in commands:
            self.assertIn(r["name"], self.sections, "command of %s" % r["module"])
            body = self.sections[r["name"]]
            for o in r["options"]:
                if o["long"]:
                    self.assertIn("--" + o["long"], body, r["name"])
                if o["short"]:
                    self.assertIn("-" + o["short"], body, r["name"])
            self.assertIn("`%s`" % r["module"] if r["module"] != "kernel" else "the kernel", body)
        return {r["name"] for r in commands}

    def test_help_overview_when_there_is_one(self):
        got = records(ovmf.EFI_DIR)
        if got["help"] is None:
            self.assertNotIn("`help` overview", self.text)
            return
        self.assertIn(got["help"].strip(), self.text)
        for r in got["commands"]:
            if r["active"] and r["flags"] & 1 and r["module"] != "cmddump":
                self.assertIn(r["name"], self.sections)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    bad = len(result.failures) + len(result.errors)
    print("test_cmdref: %d passed, %d failed" % (result.testsRun - bad, bad))
    sys.exit(1 if bad or not result.testsRun else 0)
