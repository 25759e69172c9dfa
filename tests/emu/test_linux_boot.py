#!/usr/bin/env python3
"""Linux boots through vesk-emu, the whole road from the prompt: the kernel
and initrd read from a FAT disk, `boot` ending the platform and the boot
services, and the hand-over written out by --handover-dump instead of a
jump. Synthetic kernels always; the real Debian kernels and the busybox
initramfs of the QEMU tests when they can be had (tests/e2e/linux_assets.py).

Run: python3 tests/emu/test_linux_boot.py   (build directory from $VESK_BUILD)
"""
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
BUILD = os.environ.get("VESK_BUILD") or os.environ.get("BUILD") or "build"
EMU = os.environ.get("VESK_EMU") or os.path.join(BUILD, "bin", "vesk-emu")
TOOL_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")

# The firmware map of OVMF ia32 around 8 MiB: its own data from 0x810000
# to 0x1710000 leaves too little room at 1 MiB for a large kernel.
OVMF_LIKE_MAP = """boot_data 0 0x10
conventional 0x10000 0x8f
reserved 0x9f000 0x61
conventional 0x100000 0x700
acpi_nvs 0x810000 0xf00
conventional 0x1710000 0x10000
conventional 0x11710000 0x8000
"""


def synthetic_kernel(version=0x020F, setup_sects=4, prot_size=0x30000):
    setup = (setup_sects or 4) * 512
    b = bytearray(setup + 512 + prot_size)
    b[0x1F1] = setup_sects
    struct.pack_into("<H", b, 0x1FE, 0xAA55)
    b[0x202:0x206] = b"HdrS"
    struct.pack_into("<H", b, 0x206, version)
    b[0x211] = 1
    struct.pack_into("<I", b, 0x214, 0x100000)
    struct.pack_into("<I", b, 0x22C, 0x7FFFFFFF)
    rnd = random.Random(version)
    b[0x230:0x400] = bytes(rnd.getrandbits(8) for _ in range(0x1D0))
    if version >= 0x0206:
        struct.pack_into("<I", b, 0x238, 2047)  # cmdline_size
    b[setup + 512 :] = bytes(rnd.getrandbits(8) for _ in range(prot_size))
    return bytes(b)


class LinuxBoot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="vesk-linux-")
        cls.assets = None
        try:
            import linux_assets

            cls.assets = linux_assets.prepare()
            cls.marker = linux_assets.MARKER
        except Exception as e:  # noqa: BLE001 - the synthetic cases still run
            print("real kernels unavailable: %s" % e)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def disk(self, files, size_mb=64):
        path = os.path.join(self.tmp.name, "disk%d.img" % random.getrandbits(32))
        with open(path, "wb") as f:
            f.truncate(size_mb << 20)
        subprocess.run(["mkfs.vfat", "-n", "BOOT", path], check=True, capture_output=True)
        for name, data in files.items():
            if data is None:
                subprocess.run(["mmd", "-i", path, "::/" + name], check=True, env=TOOL_ENV)
                continue
            if isinstance(data, str):
                src = data
            else:
                src = os.path.join(self.tmp.name, "src.bin")
                with open(src, "wb") as f:
                    f.write(data)
            subprocess.run(["mcopy", "-o", "-i", path, src, "::/" + name], check=True, env=TOOL_ENV)
        return path

    def boot(self, disk, lines, extra=()):
        """Types LINES at the prompt; returns (status, output, hand-over or None)."""
        dump = os.path.join(self.tmp.name, "handover.json")
        if os.path.exists(dump):
            os.unlink(dump)
        keys = "".join(l + "\r" for l in lines)
        args = [EMU, "--uga", "--display", "--disk", disk, "--handover-dump", dump, "--keys", keys]
        p = subprocess.run(args + list(extra), capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertGreaterEqual(p.returncode, 0, "vesk-emu died of signal %d" % -p.returncode)
        out = p.stdout.decode("latin-1")
        ho = None
        if os.path.exists(dump):
            with open(dump) as f:
                ho = json.load(f)
            ho["zp"] = bytes.fromhex(ho["zero_page"])
        return p.returncode, out, ho

    def check_common(self, ho, kernel, map_in_area=True):
        zp = ho["zp"]
        # The setup header came from the file, patched where the loader writes.
        patched = set(range(0x1FA, 0x1FC)) | set(range(0x1FC, 0x200)) | {0x210, 0x211}
        patched |= set(range(0x214, 0x220)) | set(range(0x224, 0x22C))
        for off in range(0x1F1, 0x2D0):
            if off not in patched:
                self.assertEqual(zp[off], kernel[off], "zero page byte 0x%x" % off)
        self.assertEqual(struct.unpack_from("<H", zp, 0x1FE)[0], 0)
        self.assertEqual(zp[0x210], 0x50)
        self.assertEqual(struct.unpack_from("<I", zp, 0x228)[0], ho["params"] + 0x1000)
        self.assertTrue(ho["boot_services_exited"])
        # Everything the loader and the heap hold stays allocated up to the
        # jump: the firmware would hand out freed pages again.
        self.assertGreater(ho["live_pages"], 0x100)
        self.assertEqual(ho["gdt"], "00" * 16 + "ffff0000009acf00ffff00000092cf00")
        e820 = ho["e820"]
        self.assertEqual(zp[0x1E8], len(e820))
        self.assertTrue(all(a[0] + a[1] <= b[0] for a, b in zip(e820, e820[1:])), e820)
        self.assertEqual(zp[0x1C0:0x1C4], b"EL32")
        if map_in_area:
            self.assertEqual(struct.unpack_from("<I", zp, 0x1D0)[0], ho["params"] + 0x2000)

    def test_synthetic_kernel_with_initrd(self):
        kernel = synthetic_kernel()
        initrd = bytes(random.Random(1).getrandbits(8) for _ in range(300000))
        d = self.disk({"vmlinuz": kernel, "initrd.img": initrd})
        st, out, ho = self.boot(d, ["linux (hd0)/vmlinuz root=/dev/sda1 ro", "initrd (hd0)/initrd.img", "boot"])
        self.assertEqual(st, 0, out)
        self.assertIsNotNone(ho, out)
        self.assertIn("[Linux-bzImage, setup=0x800, size=0x30000]", out)
        self.assertIn("Frame buffer base: 0x40020000", out)
        self.assertEqual(ho["cmdline"], "BOOT_IMAGE=(hd0)/vmlinuz root=/dev/sda1 ro")
        self.assertEqual(ho["entry"], 0x100000)
        self.check_common(ho, kernel)
        zp = ho["zp"]
        self.assertEqual(struct.unpack_from("<I", zp, 0x21C)[0], len(initrd))
        self.assertEqual(struct.unpack_from("<I", zp, 0x218)[0] % 4096, 0)
        self.assertEqual(zp[0x0F], 0x23)

    def test_failures_then_a_boot(self):
        kernel = synthetic_kernel()
        d = self.disk({"vmlinuz": kernel, "junk": os.urandom(3000), "short": kernel[:0x900]})
        st, out, ho = self.boot(d, [
            "boot",
            "initrd (hd0)/vmlinuz",
            "linux (hd0)/junk",
            "linux (hd0)/short",
            "linux (hd0)/missing",
            "linux (hd0)/vmlinuz quiet",
            "boot",
        ])
        self.assertIn("error: no loaded kernel", out)
        self.assertIn("error: You need to load the kernel first.", out)
        self.assertIn("error: invalid magic number", out)
        self.assertIn("error: invalid kernel size", out)
        self.assertEqual(st, 0, out)
        self.assertIsNotNone(ho, out)
        self.assertEqual(ho["cmdline"], "BOOT_IMAGE=(hd0)/vmlinuz quiet")

    def test_the_memory_map_may_grow_after_linux(self):
        # Each badram pair takes single pages apart (32, then 16): with
        # 256-byte descriptors the map grows by 16 KiB, far beyond what it
        # was when `linux` sized its buffers.
        kernel = synthetic_kernel()
        initrd = bytes(random.Random(2).getrandbits(8) for _ in range(100000))
        d = self.disk({"vmlinuz": kernel, "initrd.img": initrd})
        st, out, ho = self.boot(d, [
            "linux (hd0)/vmlinuz",
            "badram 0x2000000,0xfffffffffffc1000",
            "linux (hd0)/vmlinuz",
            "initrd (hd0)/initrd.img",
            "badram 0x3000000,0xfffffffffffe1000",
            "boot",
        ], extra=["--desc-size", "256"])
        self.assertNotIn("cannot get memory map", out)
        self.assertEqual(st, 0, out)
        self.assertIsNotNone(ho, out)
        zp = ho["zp"]
        self.assertEqual(struct.unpack_from("<I", zp, 0x1C8)[0], 256)
        self.assertGreater(struct.unpack_from("<I", zp, 0x1D4)[0], 96 * 256)
        self.assertEqual(struct.unpack_from("<I", zp, 0x21C)[0], len(initrd))
        # The bad pages of both pairs are out of the usable memory.
        usable = lambda p: any(a <= p < a + n and t == 1 for a, n, t in ho["e820"])
        for bad in (0x2000000, 0x203E000, 0x3000000, 0x301E000):
            self.assertFalse(usable(bad), hex(bad))
        self.assertTrue(usable(0x2001000))
        # The map outgrew the real-mode area's buffer and went to pages of its own.
        self.check_common(ho, kernel, map_in_area=False)

    def test_badram_above_4gib_reaches_the_e820_table(self):
        # The firmware cannot take pages above 4 GiB; the table still leaves them out.
        mm = self.memmap(OVMF_LIKE_MAP + "conventional 0x100000000 0x300000\n")
        kernel = synthetic_kernel()
        d = self.disk({"vmlinuz": kernel})
        st, out, ho = self.boot(d, ["linux (hd0)/vmlinuz", "badram 0x1234000,0xfffff000", "boot"],
                                extra=["--memmap", mm])
        self.assertEqual(st, 0, out)
        self.assertIsNotNone(ho, out)
        e820 = ho["e820"]
        for bad in (0x1234000, 0x101234000, 0x201234000, 0x301234000):
            entry = [e for e in e820 if e[0] <= bad < e[0] + e[1]]
            self.assertEqual([e[2] for e in entry], [2], (hex(bad), e820))
        self.assertIn([0x100000000, 0x1234000, 1], e820)

    def memmap(self, text):
        path = os.path.join(self.tmp.name, "map%d" % random.getrandbits(32))
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_fatal_stop_after_the_platform_ended_says_why(self):
        # 70 free blocks between reserved ones: more e820 entries than the
        # table holds. The console is gone by then; the firmware's stays.
        lines = ["boot_data 0 0x10", "conventional 0x10000 0x8f", "conventional 0x100000 0x8000"]
        for i in range(70):
            base = 0x10000000 + i * 0x200000
            lines += ["conventional 0x%x 0x100" % base, "reserved 0x%x 0x100" % (base + 0x100000)]
        d = self.disk({"vmlinuz": synthetic_kernel()})
        st, out, ho = self.boot(d, ["linux (hd0)/vmlinuz", "boot"],
                                extra=["--memmap", self.memmap("\n".join(lines) + "\n")])
        self.assertIsNone(ho)
        self.assertIn("Too many e820 memory map entries", out)
        self.assertIn("Aborted.", out)
        self.assertNotEqual(st, 0, out)

    def real(self, arch):
        if not self.assets:
            self.fail("the real kernels could not be prepared (run `make deps`)")
        with open(self.assets[arch], "rb") as f:
            return f.read()

    def test_real_686_kernel(self):
        kernel = self.real("686")
        d = self.disk({"vmlinuz": self.assets["686"], "initrd.img": self.assets["initrd"]})
        st, out, ho = self.boot(d, ["linux (hd0)/vmlinuz console=ttyS0 quiet", "initrd (hd0)/initrd.img", "boot"])
        self.assertEqual(st, 0, out)
        self.assertIsNotNone(ho, out)
        self.assertEqual(ho["entry"], 0x100000)
        self.assertEqual(ho["cmdline"], "BOOT_IMAGE=(hd0)/vmlinuz console=ttyS0 quiet")
        self.check_common(ho, kernel)
        self.assertEqual(struct.unpack_from("<I", ho["zp"], 0x21C)[0], os.path.getsize(self.assets["initrd"]))

    def test_real_amd64_kernel_moves_when_1mib_is_too_small(self):
        kernel = self.real("amd64")
        mm = os.path.join(self.tmp.name, "ovmf.map")
        with open(mm, "w") as f:
            f.write(OVMF_LIKE_MAP)
        d = self.disk({"vmlinuz": self.assets["amd64"], "initrd.img": self.assets["initrd"]})
        st, out, ho = self.boot(d, ["linux (hd0)/vmlinuz console=ttyS0", "initrd (hd0)/initrd.img", "boot"],
                                extra=["--memmap", mm])
        self.assertEqual(st, 0, out)
        self.assertIsNotNone(ho, out)
        zp = ho["zp"]
        align = struct.unpack_from("<I", kernel, 0x230)[0]
        init_size = struct.unpack_from("<I", kernel, 0x260)[0]
        entry = ho["entry"]
        self.assertEqual(struct.unpack_from("<I", zp, 0x214)[0], entry)
        self.assertGreaterEqual(entry, 0x1000000)  # its preferred address
        self.assertEqual(entry % align, 0)
        initrd_at = struct.unpack_from("<I", zp, 0x218)[0]
        self.assertGreaterEqual(initrd_at, entry + init_size)
        self.check_common(ho, kernel)

    def test_command_line_built_from_variables(self):
        # Words and variables that touch form one argument, and a plain
        # variable name ends at "/": at the sh prompt and in the rescue shell.
        kernel = synthetic_kernel()
        d = self.disk({"EFI": None, "EFI/BOOT": None, "EFI/BOOT/vmlinuz": kernel})
        boot = ["--boot", "0:/EFI/BOOT/BOOTIA32.EFI"]
        st, out, ho = self.boot(d, ["dev=/dev/sda1", "set opts=quiet",
                                    'opts="$opts splash"',
                                    "linux (${root})/EFI/BOOT/vmlinuz root=$dev $opts x$dev;y",
                                    "boot"], extra=boot)
        self.assertEqual(st, 0, out)
        self.assertIsNotNone(ho, out)
        self.assertEqual(ho["cmdline"],
                         "BOOT_IMAGE=(hd0)/EFI/BOOT/vmlinuz root=/dev/sda1 quiet splash x/dev/sda1")
        st, out, ho = self.boot(d, ["linux $prefix/vmlinuz", "boot"], extra=boot)
        self.assertIsNotNone(ho, out)
        self.assertEqual(ho["cmdline"], "BOOT_IMAGE=(hd0)/EFI/BOOT/vmlinuz")
        rescue = os.path.join(self.tmp.name, "rescue.efi")
        subprocess.run([os.path.join(BUILD, "bin", "vesk-mkimage"), "-o", rescue, "-d",
                        os.path.join(BUILD, "i386-efi"), "linux", "fat"], check=True, capture_output=True)
        st, out, ho = self.boot(d, ["linux $prefix/vmlinuz root=$root/x", "boot"],
                                extra=boot + ["--image", rescue])
        self.assertIn("vesk rescue> ", out)
        self.assertIsNotNone(ho, out)
        self.assertEqual(ho["cmdline"], "BOOT_IMAGE=(hd0)/EFI/BOOT/vmlinuz root=hd0/x")


if __name__ == "__main__":
    unittest.main(verbosity=2)
