#!/usr/bin/env python3
"""Tests of vesk-install: into FAT images made by mkfs.fat, whole and as a
GPT partition (the layout read back with mtools), into staging directories,
the refusals, and that a failure or a re-install leaves what must stay.
Booting the result is tests/e2e/test_install.py."""

import glob
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import ovmf  # noqa: E402

INSTALL = os.path.join(ovmf.BIN, "vesk-install")
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")
USER_CFG = b"# mine\nset timeout=1\n"


def run(*args):
    return subprocess.run([INSTALL] + list(args), capture_output=True, text=True)


def listing(drive):
    """{path: size or None for a directory} of a FAT volume, via mtools."""
    # mdir fails on an empty volume, listing nothing.
    out = subprocess.run(["mdir", "-/", "-b", "-i", drive, "::/"], capture_output=True, text=True,
                         env=MTOOLS_ENV).stdout
    files = {}
    for line in out.splitlines():
        if line.startswith("::/"):
            files[line[3:].rstrip("/")] = None if line.endswith("/") else True
    return files


def read_fat(drive, path):
    return subprocess.run(["mtype", "-i", drive, "::/" + path], capture_output=True, env=MTOOLS_ENV,
                          check=True).stdout


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def built(*patterns):
    return sorted(os.path.basename(p) for pat in patterns for p in glob.glob(os.path.join(ovmf.EFI_DIR, pat)))


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ovmf.need(INSTALL, os.path.join(ovmf.EFI_DIR, "vesk.efi"), "mkfs.fat", "mcopy", "sgdisk")
        cls.tmp = tempfile.mkdtemp(prefix="vesk-install-test.")
        cls.image = os.path.join(ovmf.EFI_DIR, "vesk.efi")
        cls.modules = built("*.mod")
        cls.lists = built("*.lst")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def fat(self, name, size_mb=16, files=None):
        return ovmf.make_fat(self.path(name), files or {}, size_mb=size_mb)

    def assert_layout(self, drive, prefix="EFI/BOOT", target="EFI/BOOT/BOOTIA32.EFI"):
        files = listing(drive)
        with open(self.image, "rb") as f:
            self.assertEqual(read_fat(drive, target), f.read())
        for m in self.modules + self.lists:
            self.assertIn("%s/%s" % (prefix, m), files)
        self.assertFalse([p for p in files if ".vesk-" in p], files)
        for name in ("testmod_a.mod", "cmddump.mod", "keyprobe.mod"):
            self.assertNotIn("%s/%s" % (prefix, name), files)
        return files

    def test_whole_fat_image(self):
        img = self.fat("whole.img")
        r = run("--esp-image", img)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("wrote a sample EFI/BOOT/vesk.cfg", r.stdout)
        self.assert_layout(img)
        cfg = read_fat(img, "EFI/BOOT/vesk.cfg").decode()
        self.assertIn('menuentry "Linux" {', cfg)
        self.assertIn("chainloader", cfg)
        self.assertTrue(all(line.startswith("#") or not line.strip() or line[0] in " ms}"
                            for line in cfg.splitlines()), cfg)

    def test_sample_runs_bls_where_boot_entries_are(self):
        entry = b"title Debian\nversion 6.1.0-10-686\nlinux /deb/6.1.0-10-686/linux\n"
        img = self.fat("bls.img", files={"loader/entries/deb-6.1.0-10-686.conf": entry})
        r = run("--esp-image", img)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("wrote a sample EFI/BOOT/vesk.cfg with the boot entries of loader/entries", r.stdout)
        cfg = read_fat(img, "EFI/BOOT/vesk.cfg").decode()
        commands = [line for line in cfg.splitlines() if line.strip() and not line.startswith("#")]
        self.assertEqual(commands, ["set timeout=5", "bls"], cfg)
        check = subprocess.run([os.path.join(ovmf.BIN, "vesk-script-check"), "-"], input=cfg,
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        # Started from there, the entry is in the menu and boots when the
        # time runs out (its kernel is missing here).
        emu = subprocess.run([os.path.join(ovmf.BIN, "vesk-emu"), "--deterministic", "-q", "--disk", img,
                              "--snapshot", "--boot", "0:/EFI/BOOT/BOOTIA32.EFI", "--keys", ""],
                             capture_output=True, text=True, timeout=120)
        self.assertIn("  Booting 'Debian (6.1.0-10-686)'\n\nerror: file not found\n", emu.stdout)
        # The same for a staging directory.
        stage = self.path("bls-stage")
        os.makedirs(os.path.join(stage, "loader", "entries"))
        r = run("--esp", stage, "--force")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(stage, "EFI", "BOOT", "vesk.cfg")) as f:
            self.assertEqual(f.read(), cfg)

    def test_gpt_partition_and_nothing_outside_it(self):
        disk = self.path("gpt.img")
        parts = ovmf.make_gpt_disk(disk, 48, [{"size_mb": 20, "files": {}},
                                               {"size_mb": 20, "type": "8300", "files": None}])
        with open(disk, "r+b") as f:  # something to keep in partition 2
            f.seek(parts[1][0] * 512)
            f.write(b"keep me" * 1000)
        start, sectors = parts[0]
        with open(disk, "rb") as f:
            data = f.read()
        outside = data[: start * 512] + data[(start + sectors) * 512:]
        r = run("--esp-image", disk + ":1", "--target", "/EFI/vesk/vesk.efi")
        self.assertEqual(r.returncode, 0, r.stderr)
        drive = "%s@@%d" % (disk, start * 512)
        self.assert_layout(drive, prefix="EFI/vesk", target="EFI/vesk/vesk.efi")
        self.assertIn("EFI/vesk/vesk.cfg", listing(drive))
        with open(disk, "rb") as f:
            data = f.read()
        self.assertEqual(data[: start * 512] + data[(start + sectors) * 512:], outside)
        # The whole disk is no FAT volume: the error says how to name the ESP.
        r = run("--esp-image", disk)
        self.assertEqual(r.returncode, 1)
        self.assertIn("partition table: name the ESP as %s:NUMBER" % disk, r.stderr)
        r = run("--esp-image", disk + ":2")
        self.assertEqual(r.returncode, 1)
        self.assertIn("partition 2 holds no FAT filesystem", r.stderr)
        r = run("--esp-image", disk + ":7")
        self.assertIn("has no partition 7", r.stderr)

    def test_filesystem_larger_than_its_partition(self):
        # A FAT that claims more sectors than its partition holds: mtools
        # would write into the next partition.
        disk = self.path("overlap.img")
        parts = ovmf.make_gpt_disk(disk, 48, [{"size_mb": 8, "files": None},
                                               {"size_mb": 20, "type": "8300", "files": None}])
        ovmf.run(["mkfs.vfat", "--offset", str(parts[0][0]), disk, str(24 * 1024)])
        before = digest(disk)
        r = run("--esp-image", disk + ":1")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("more than the 8388608 it has", r.stderr)
        self.assertEqual(digest(disk), before)

    def test_existing_configuration_is_never_overwritten(self):
        img = self.fat("keep.img", files={"EFI/BOOT/vesk.cfg": USER_CFG, "EFI/BOOT/fat.mod": b"old"})
        for args in ([], ["--image-modules", "fat ls"]):
            with self.subTest(args=args):
                r = run("--esp-image", img, *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("kept the existing vesk.cfg", r.stdout)
                self.assertEqual(read_fat(img, "EFI/BOOT/vesk.cfg"), USER_CFG)
        with open(os.path.join(ovmf.EFI_DIR, "fat.mod"), "rb") as f:
            self.assertEqual(read_fat(img, "EFI/BOOT/fat.mod"), f.read())
        # The image of the last run: built with the chosen modules, so smaller.
        self.assertLess(len(read_fat(img, "EFI/BOOT/BOOTIA32.EFI")), os.path.getsize(self.image))

    def test_refusals_leave_the_esp_as_it_was(self):
        full = self.path("small.img")
        with open(full, "wb") as f:
            f.truncate(256 << 10)
        ovmf.run(["mkfs.fat", full])
        ext = self.path("plain")
        os.mkdir(ext)
        good = self.fat("good.img", files={"EFI/BOOT/note.txt": b"x"})
        noimage = self.path("notfat.img")
        with open(noimage, "wb") as f:
            f.truncate(4 << 20)
        cases = [
            (["--esp-image", full], 1, "not enough space"),
            (["--esp", ext], 1, "not on FAT"),
            (["--esp-image", noimage], 1, "holds no FAT filesystem"),
            (["--esp-image", good, "--image-modules", "fat nosuch_module"], 1, "nosuch_module"),
            (["--esp-image", good, "--target", "../outside.efi"], 2, "inside the ESP"),
            (["--esp-image", good, "--efibootmgr"], 2, "--esp"),
            (["--esp-image", good, "--frobnicate"], 2, "--frobnicate"),
            ([], 2, "--esp"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                before = {p: digest(p) for p in (full, good, noimage)}
                r = run(*args)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertIn(message, r.stderr)
                if status == 2:
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertEqual({p: digest(p) for p in before}, before)
                self.assertEqual(os.listdir(ext), [])

    def test_failed_write_is_rolled_back(self):
        # A FAT16 root directory of 64 slots, nearly full of the user's files,
        # fills up part of the way through moving the modules into place,
        # after the space check passed.
        img = self.path("slots.img")
        with open(img, "wb") as f:
            f.truncate(16 << 20)
        ovmf.run(["mkfs.fat", "-F", "16", "-r", "64", img])
        files = {"user-file-%02d.txt" % i: b"u" for i in range(18)}
        ovmf.fill_fat(img, dict(files, **{"vesk.cfg": USER_CFG, "fat.mod": b"old fat"}))
        before = listing(img)
        r = run("--esp-image", img, "--target", "BOOTIA32.EFI")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("is as it was", r.stderr)
        self.assertEqual(listing(img), before)
        self.assertEqual(read_fat(img, "fat.mod"), b"old fat")
        self.assertEqual(read_fat(img, "vesk.cfg"), USER_CFG)

    def test_staging_directory_with_force(self):
        stage = self.path("stage")
        os.mkdir(stage)
        r = run("--esp", stage, "--force", "--dry-run")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("would write EFI/BOOT/BOOTIA32.EFI", r.stdout)
        self.assertEqual(os.listdir(stage), [])
        r = run("--esp", stage, "--force")
        self.assertEqual(r.returncode, 0, r.stderr)
        boot = os.path.join(stage, "EFI", "BOOT")
        self.assertEqual(sorted(os.listdir(boot)),
                         sorted(["BOOTIA32.EFI", "vesk.cfg"] + self.modules + self.lists))
        self.assertEqual(digest(os.path.join(boot, "BOOTIA32.EFI")), digest(self.image))

        # A link inside DIR that leads out of it is never written through.
        outside = self.path("outside")
        os.mkdir(outside)
        linked = self.path("linked")
        os.makedirs(os.path.join(linked, "EFI"))
        os.symlink(outside, os.path.join(linked, "EFI", "BOOT"))
        r = run("--esp", linked, "--force")
        self.assertEqual(r.returncode, 1)
        self.assertIn("symbolic link", r.stderr)
        self.assertEqual(os.listdir(outside), [])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to mount tmpfs")
    def test_read_only_and_full_mounts(self):
        for opts, message in (("ro,size=8m", "read-only"), ("size=64k", "not enough space")):
            with self.subTest(opts=opts):
                mnt = tempfile.mkdtemp(dir=self.tmp)
                subprocess.run(["mount", "-t", "tmpfs", "-o", opts, "tmpfs", mnt], check=True)
                try:
                    r = run("--esp", mnt, "--force")
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertIn(message, r.stderr)
                    self.assertEqual(os.listdir(mnt), [])
                finally:
                    subprocess.run(["umount", mnt], check=True)

    def test_boot_entry_through_efibootmgr(self):
        # The ESP is a directory here; a sysfs tree of its own says that the
        # directory's device is partition 2 of disk sdx, and an efibootmgr on
        # PATH records how it is called.
        stage = self.path("esp")
        os.mkdir(stage)
        dev = os.stat(stage).st_dev
        sysfs = self.path("sys")
        part_dir = os.path.join(sysfs, "block", "sdx", "sdx2")
        os.makedirs(part_dir)
        with open(os.path.join(part_dir, "partition"), "w") as f:
            f.write("2\n")
        os.makedirs(os.path.join(sysfs, "dev", "block"))
        os.symlink(part_dir, os.path.join(sysfs, "dev", "block", "%d:%d" % (os.major(dev), os.minor(dev))))
        bindir = self.path("bin")
        os.mkdir(bindir)
        log = self.path("efibootmgr.log")
        with open(os.path.join(bindir, "efibootmgr"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$@" > %s\n' % log)
        os.chmod(os.path.join(bindir, "efibootmgr"), 0o755)
        env = dict(os.environ, VESK_INSTALL_SYSFS=sysfs, PATH=bindir + ":" + os.environ["PATH"])
        want = ["--create", "--disk", "/dev/sdx", "--part", "2", "--label", "vesk",
                "--loader", "\\EFI\\BOOT\\BOOTIA32.EFI"]
        r = subprocess.run([INSTALL, "--esp", stage, "--force", "--efibootmgr", "--dry-run"],
                           capture_output=True, text=True, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("would run: efibootmgr " + " ".join(want), r.stdout)
        self.assertFalse(os.path.exists(log))
        r = subprocess.run([INSTALL, "--esp", stage, "--force", "--efibootmgr"],
                           capture_output=True, text=True, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(log) as f:
            self.assertEqual(f.read().split("\n")[:-1], want)
        # Not on a partition: refused before anything is written.
        os.remove(os.path.join(part_dir, "partition"))
        other = self.path("esp2")
        os.mkdir(other)
        r = subprocess.run([INSTALL, "--esp", other, "--force", "--efibootmgr"],
                           capture_output=True, text=True, env=env)
        self.assertEqual(r.returncode, 1)
        self.assertIn("not on a disk partition", r.stderr)
        self.assertEqual(os.listdir(other), [])

    def test_version_and_help(self):
        r = run("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^vesk-install \(vesk\) \S+\n$")
        r = run("--help")
        self.assertEqual(r.returncode, 0)
        for word in ("--esp", "--esp-image", "--target", "--image-modules", "--efibootmgr",
                     "--dry-run", "--force", "Exit status"):
            self.assertIn(word, r.stdout)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    bad = len(result.failures) + len(result.errors)
    # Only the tmpfs mounts may be skipped: they need root, and say so.
    print("test_install: %d passed, %d failed" % (result.testsRun - bad - len(result.skipped), bad))
    sys.exit(1 if bad or not result.testsRun else 0)
