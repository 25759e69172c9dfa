#!/usr/bin/env python3
"""bls in vesk-emu on disks made by real tools: the entries systemd's
kernel-install writes (layout=bls) and how they boot, the menu order
against `systemd-analyze compare-versions` and the order rules of the
entries, the Extended Boot Loader partitions of GPT and MBR disks, damaged
and hostile files and directories, and that no disk is ever written.
Hand-written cases of each key are tests/unit/test_bls.cc and
tests/script/cases/bls.txt; the QEMU boot is tests/e2e/test_bls.py.

Run: python3 tests/emu/test_bls.py   (build directory from $VESK_BUILD)
"""
import functools
import hashlib
import json
import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import kernel_install  # noqa: E402
import ovmf  # noqa: E402
from test_linux_boot import synthetic_kernel  # noqa: E402

EMU = os.environ.get("VESK_EMU") or os.path.join(ovmf.BIN, "vesk-emu")
IMAGE = os.path.join(ovmf.EFI_DIR, "vesk.efi")
LISTED = re.compile(r"^\((\S+)\)/loader/entries/(.+?): (.*)$", re.M)
MID = kernel_install.MACHINE_ID


@functools.lru_cache(maxsize=None)
def vercmp(a, b):
    """systemd's version order: -1, 0 or 1."""
    if a == b:
        return 0
    rc = subprocess.run(["systemd-analyze", "compare-versions", "--", a, b],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    try:
        return {12: -1, 0: 0, 11: 1}[rc]
    except KeyError:
        raise AssertionError("systemd-analyze compare-versions %r %r: status %d" % (a, b, rc))


def fields(text):
    """The keys of an entry file, as the format reads them (last one wins)."""
    out = {}
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            key, _, value = line.partition(" ")
            out[key] = value.strip()
    return out


def menu_order(files):
    """File names of the entries {name: text} in the order the rules of the
    format give, versions compared by systemd-analyze."""
    def stem(name):
        s = name[: -len(".conf")]
        m = re.search(r"\+(\d+)(-(\d+))?$", s)
        return (s[: m.start()], int(m.group(1))) if m else (s, None)

    def strcmp(a, b):
        a, b = a.encode(), b.encode()
        return (a > b) - (a < b)

    def cmp(x, y):
        (sx, left_x), (sy, left_y) = stem(x), stem(y)
        fx, fy = fields(files[x]), fields(files[y])
        if (left_x == 0) != (left_y == 0):
            return 1 if left_x == 0 else -1
        if ("sort-key" in fx) != ("sort-key" in fy):
            return -1 if "sort-key" in fx else 1
        if "sort-key" in fx:
            c = (strcmp(fx["sort-key"], fy["sort-key"]) or
                 strcmp(fx.get("machine-id", ""), fy.get("machine-id", "")) or
                 -vercmp(fx.get("version", ""), fy.get("version", "")))
            if c:
                return c
        return -vercmp(sx, sy) or strcmp(x, y)

    return sorted(files, key=functools.cmp_to_key(cmp))


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Bls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ovmf.need(EMU, IMAGE, "mkfs.vfat", "mcopy", "sgdisk", "sfdisk", "mke2fs", "systemd-analyze")
        cls.tmp = tempfile.TemporaryDirectory(prefix="vesk-bls-")
        cls.kernel = cls.file("vmlinuz", synthetic_kernel())
        cls.initrd = cls.file("initrd.img", bytes(random.Random(2).getrandbits(8) for _ in range(5000)))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def file(cls, name, data):
        path = os.path.join(cls.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def esp(self, name, files, size_mb=32):
        """A FAT disk with the image and FILES, booted from."""
        return ovmf.make_fat(self.path(name), dict(files, **{ovmf.BOOT_PATH: IMAGE}), size_mb=size_mb)

    def emu(self, disks, command=None, script=None, boot="0", handover=None, snapshot=True):
        args = [EMU, "--deterministic", "-q", "--image", IMAGE]
        for d in disks:
            args += ["--disk", d] + (["--snapshot"] if snapshot else [])
        if boot is not None:
            args += ["--boot", "%s:/%s" % (boot, ovmf.BOOT_PATH)]
        if script is not None:
            args += ["--script", self.file("script.cfg", script.encode())]
        if handover:
            args += ["--handover-dump", handover]
        if command is not None:
            args += ["-c", command]
        p = subprocess.run(args, capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertGreaterEqual(p.returncode, 0, "vesk-emu died of signal %d" % -p.returncode)
        return p.stdout.decode("latin-1")

    def listed(self, out):
        return [(d, f) for d, f, _ in LISTED.findall(out)]

    def boot(self, disks, script):
        """(cmdline, initrd size) of what SCRIPT boots."""
        dump = self.path("handover.json")
        if os.path.exists(dump):
            os.unlink(dump)
        out = self.emu(disks, script=script, handover=dump)
        self.assertTrue(os.path.exists(dump), out)
        with open(dump) as f:
            ho = json.load(f)
        zp = bytes.fromhex(ho["zero_page"])
        return ho["cmdline"], struct.unpack_from("<I", zp, 0x21C)[0]

    # ---- what kernel-install writes ----

    def test_kernel_install_entries(self):
        versions = {"6.1.0-9-686": "root=/dev/sda2 ro quiet",
                    "6.1.0-10-686": "root=/dev/sda2 ro quiet splash",
                    "6.1.0-10~rc1-686": "root=/dev/sda2 ro debug",
                    "6.1.0-11-686": "root=/dev/sda2 ro"}
        work = self.path("ki")
        files, entries = kernel_install.stage(
            work, [(v, self.kernel, self.initrd, o) for v, o in versions.items()])
        # The kernel goes: so does its entry.
        kernel_install.remove(os.path.join(work, "boot"), os.path.join(work, "kernel-conf"),
                              "6.1.0-11-686")
        files = kernel_install.esp_files(os.path.join(work, "boot"))
        del versions["6.1.0-11-686"]
        texts = {}
        for rel, host in files.items():
            if rel.startswith("loader/entries/"):
                with open(host) as f:
                    texts[rel.split("/")[-1]] = f.read()
        self.assertEqual(sorted(texts), sorted(entries[v] for v in versions))
        disk = self.esp("ki.img", files)

        out = self.emu([disk], command="bls -l")
        want = menu_order(texts)
        self.assertEqual([f for _, f in self.listed(out)], want, out)
        self.assertEqual(want[0], entries["6.1.0-10-686"])
        self.assertIn(": Debian GNU/Linux 12 (bookworm) (6.1.0-10-686)\n", out)

        # The newest boots, with its options, its kernel and initrd from
        # the ESP; loader.conf's default names an older one by a glob.
        tail = " systemd.machine_id=%s" % MID
        for loader_conf, version in [(None, "6.1.0-10-686"),
                                     (b"default %s-6.1.0-9-*\n" % MID.encode(), "6.1.0-9-686")]:
            if loader_conf:
                ovmf.run(["mcopy", "-o", "-i", disk, self.file("loader.conf", loader_conf),
                          "::/loader/loader.conf"], env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
            cmdline, initrd_size = self.boot([disk], "set timeout=0\nbls\n")
            self.assertEqual(cmdline, "BOOT_IMAGE=(hd0)/%s/%s/linux %s%s" % (MID, version, versions[version], tail))
            self.assertEqual(initrd_size, os.path.getsize(self.initrd))

    def test_order_against_systemd_analyze(self):
        rnd = random.Random(15)
        alphabet = "0123456789.-~^_abzABZ"

        def version():
            if rnd.random() < 0.4:
                return "6.%d.%d-%d%s" % (rnd.randint(0, 12), rnd.randint(0, 3), rnd.randint(1, 12),
                                         rnd.choice(["", "~rc1", "~rc2", "^1", "-686", ".1"]))
            return "".join(rnd.choice(alphabet) for _ in range(rnd.randint(1, 8)))

        files = {}
        while len(files) < 36:
            n = len(files)
            text = "linux /k\n"
            if n < 24:
                text += "sort-key %s\n" % rnd.choice(["debian", "debian", "fedora", "arch"])
                if rnd.random() < 0.8:
                    text += "machine-id %s\n" % rnd.choice(["a1", "b2"])
                if rnd.random() < 0.9:
                    text += "version %s\n" % version()
            # No "~" in names: mtools takes a name with one for a DOS name
            # (cut to three letters after the dot, or overwriting another).
            name = "entry-%s.conf" % version().replace("~", "x")
            if n >= 33:
                name = "entry-%s+%d-1.conf" % (version().replace("~", "x"), n - 33)  # out of tries, and two with tries
            if name.lower() not in (k.lower() for k in files) and not name.startswith("."):
                files[name] = text
        disk = self.esp("order.img", {"loader/entries/" + n: t.encode() for n, t in files.items()})
        out = self.emu([disk], command="bls -l")
        self.assertEqual([f for _, f in self.listed(out)], menu_order(files), out)

    # ---- where entries are found ----

    def test_extended_boot_loader_partitions(self):
        entry = b"title %s\nlinux /vmlinuz\n"
        gpt = self.path("xbootldr-gpt.img")
        ovmf.make_gpt_disk(gpt, 64, [
            {"size_mb": 16, "files": {ovmf.BOOT_PATH: IMAGE, "loader/entries/esp.conf": entry % b"ESP"}},
            {"size_mb": 16, "type": "ea00", "files": {"loader/entries/xbootldr.conf": entry % b"GPT",
                                                      "vmlinuz": self.kernel}},
            {"size_mb": 16, "type": "8300", "files": {"loader/entries/other.conf": entry % b"not"}},
        ])
        mbr = self.path("xbootldr-mbr.img")
        ovmf.make_mbr_disk(mbr, 40, "label: dos\n,16M,ea\n,16M,c\n",
                           {1: {"loader/entries/mbr.conf": entry % b"MBR"},
                            2: {"loader/entries/other.conf": entry % b"not"}})
        out = self.emu([gpt, mbr], command="bls -l\nbls -l (hd0,3)", boot="0,1")
        # One menu of them all, by name, newest first; the partition of
        # another type only when named.
        self.assertEqual(self.listed(out), [
            ("hd0,2", "xbootldr.conf"), ("hd1,1", "mbr.conf"), ("hd0,1", "esp.conf"),
            ("hd0,3", "other.conf")], out)
        # An entry's files are read from its own partition.
        cmdline, _ = self.boot([gpt, mbr], "set timeout=0\nbls\n")
        self.assertEqual(cmdline, "BOOT_IMAGE=(hd0,2)/vmlinuz")

    # ---- damage ----

    def test_damaged_files(self):
        rnd = random.Random(7)
        pad = 64 * 1024 - len("linux /k\noptions \n")
        files = {
            "one-mib-line.conf": b"title " + b"x" * (1 << 20),
            "largest.conf": b"linux /k\noptions " + b"y " * (pad // 2) + b"\n",
            "one-byte-more.conf": b"linux /k\noptions " + b"y " * (pad // 2) + b"yy\n",
            "long-word.conf": b"linux /k\noptions " + b"y" * 2000 + b"\n",
            "nul.conf": b"title a\0b\nlinux /k\n",
            "noise.conf": bytes(rnd.getrandbits(8) | 1 for _ in range(3000)),
            "noise-lines.conf": b"\n".join(bytes(rnd.choice(b"linux \t#/=\"'$\\x") for _ in range(40))
                                           for _ in range(200)),
            "dir.conf/x.conf": b"linux /k\n",
        }
        disk = self.esp("damaged.img", {"loader/entries/" + n: d for n, d in files.items()})
        out = self.emu([disk], command="bls -l\necho status $?")
        notes = "bls: (hd0)/loader/entries/%s: "
        self.assertIn(notes % "one-mib-line.conf" + "larger than 64 KiB, left out\n", out)
        self.assertIn(notes % "one-byte-more.conf" + "larger than 64 KiB, left out\n", out)
        self.assertIn(notes % "nul.conf" + "holds a NUL byte (not a text file), left out\n", out)
        self.assertIn(notes % "long-word.conf" + "a path or option longer than 1024 bytes, left out\n", out)
        listed = [f for _, f in self.listed(out)]
        self.assertIn("largest.conf", listed)
        self.assertNotIn("dir.conf", listed)
        self.assertIn("status 0\n", out)
        # The largest one is added, and boots into a clear error.
        out = self.emu([disk], script="set timeout=0\nset default=0\nbls\n")
        self.assertIn("  Booting '", out)

    def test_ten_thousand_entries(self):
        tree = self.path("many")
        os.makedirs(os.path.join(tree, "loader", "entries"))
        for i in range(10000):
            with open(os.path.join(tree, "loader", "entries", "entry-%05d.conf" % i), "w") as f:
                f.write("title Entry %d\nlinux /k\n" % i)
        disk = self.path("many.img")
        with open(disk, "wb") as f:
            f.truncate(64 << 20)
        ovmf.run(["mke2fs", "-q", "-t", "ext2", "-N", "12000", "-d", tree, disk])
        esp = self.esp("many-esp.img", {})
        out = self.emu([esp, disk], command="bls -l (hd1)\necho status $?\nbls (hd1)\necho status $?")
        self.assertIn("bls: (hd1)/loader/entries: more than 1024 entries, the rest left out\n", out)
        self.assertEqual(len(self.listed(out)), 1024)
        self.assertEqual(out.count("status 0\n"), 2, out[-500:])

    def test_no_menu_to_add_to(self):
        # Without a configuration run there is no menu: the command fails.
        disk = self.esp("nomenu.img", {"loader/entries/a.conf": b"linux /k\n"})
        out = self.emu([disk], command="bls (hd0)\necho status $?", boot=None)
        self.assertIn("error: no menu context\nstatus 27\n", out)

    # ---- nothing is ever written ----

    def test_never_writes(self):
        disks = [self.esp("ro-esp.img", {
            "loader/entries/a+3-1.conf": b"title A\nlinux /k\n",
            "loader/entries/b+0-5.conf": b"linux /k\n",
            "loader/entries/c.conf": b"linux /missing\ninitrd /missing\n",
            "loader/loader.conf": b"default c*\ntimeout 0\n"})]
        gpt = self.path("ro-gpt.img")
        ovmf.make_gpt_disk(gpt, 40, [{"size_mb": 16, "type": "ea00",
                                      "files": {"loader/entries/x.conf": b"linux /k\n"}}])
        disks.append(gpt)
        before = [digest(d) for d in disks]
        out = self.emu(disks, command="bls -l\nbls\nbls (hd0) (hd1,1) (hd7)", snapshot=False)
        self.assertIn("(hd1,1)/loader/entries/x.conf: x\n", out)
        out += self.emu(disks, script="bls\n", snapshot=False)
        self.assertIn("  Booting 'c'\n", out)
        self.assertEqual([digest(d) for d in disks], before, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
