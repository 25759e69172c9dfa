#!/usr/bin/env python3
"""Long file reads through vesk-emu: a 64 MiB file on FAT32 reaches the
firmware in a few large requests (counted by the simulator's --stats), with
the same bytes and the same errors as small reads give.

Run: python3 tests/fs/test_longreads.py   (build directory from $VESK_BUILD)
"""
import os
import random
import re
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "emu"))
from test_linux_boot import synthetic_kernel  # noqa: E402

BUILD = os.environ.get("VESK_BUILD") or os.environ.get("BUILD") or "build"
EMU = os.environ.get("VESK_EMU") or os.path.join(BUILD, "bin", "vesk-emu")
TOOL_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")
PROMPT = re.compile(r"(vesk rescue|\w+:vesk)> ")
STATS = re.compile(r"vesk-emu: disk 0 \([^)]*\): (\d+) firmware reads, (\d+) bytes")
MIB = 1 << 20


def vesk(disk, command, extra=()):
    """(status, command output, firmware reads of disk 0) of one run."""
    p = subprocess.run(
        [EMU, "-q", "--stats", "--disk", disk, "--snapshot", *extra, "-c", command],
        capture_output=True, timeout=120, stdin=subprocess.DEVNULL,
    )
    if p.returncode < 0:
        raise AssertionError("vesk-emu died of signal %d running %r" % (-p.returncode, command))
    out = p.stdout.decode("latin-1").replace("\r", "")
    parts = PROMPT.split(out)
    m = STATS.search(p.stderr.decode("latin-1"))
    if not m:
        raise AssertionError("no --stats line: %s" % p.stderr.decode("latin-1"))
    return p.returncode, parts[-1] if len(parts) > 1 else out, int(m.group(1))


class LongReads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="vesk-longreads-")
        cls.data = random.Random(64).randbytes(64 * MIB)
        cls.image = os.path.join(cls.tmp.name, "fat32.img")
        with open(cls.image, "wb") as f:
            f.truncate(96 * MIB)
        subprocess.run(["mkfs.vfat", "-F", "32", cls.image], check=True, capture_output=True)
        files = {"big.bin": cls.data, "k": synthetic_kernel()}
        for name, data in files.items():
            src = os.path.join(cls.tmp.name, name)
            with open(src, "wb") as f:
                f.write(data)
            subprocess.run(["mcopy", "-i", cls.image, src, "::/" + name], check=True,
                           capture_output=True, env=TOOL_ENV)
            os.unlink(src)
        # Where the file's data start on the disk, for the bad-sector case.
        out = subprocess.run(["mshowfat", "-i", cls.image, "::/big.bin"], check=True,
                             capture_output=True, env=TOOL_ENV, text=True).stdout
        first_cluster = int(re.search(r"<(\d+)", out).group(1))
        with open(cls.image, "rb") as f:
            bs = f.read(512)
        reserved = int.from_bytes(bs[14:16], "little")
        fats, per_fat = bs[16], int.from_bytes(bs[36:40], "little")
        cls.cluster_sectors = bs[13]
        cls.data_sector = reserved + fats * per_fat + (first_cluster - 2) * cls.cluster_sectors

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_crc_of_a_long_file(self):
        status, out, reads = vesk(self.image, "crc (hd0)/big.bin")
        self.assertEqual((status, out.strip()), (0, "%08x" % zlib.crc32(self.data)))
        # About one large request per MiB, a partial unit beside each, the
        # FAT in 64 KiB windows; unit by unit it was over 16,000.
        self.assertLess(reads, 2 * 64 + 40)

    def test_one_long_read_is_a_few_dozen_requests(self):
        _, _, kernel_only = vesk(self.image, "linux (hd0)/k")
        status, out, reads = vesk(self.image, "linux (hd0)/k\ninitrd (hd0)/big.bin")
        self.assertEqual(status, 0, out)
        self.assertLessEqual(reads - kernel_only, 40)

    def test_pieces_at_unit_edges(self):
        # hexdump reads 2048-byte chunks from any offset: pieces that start
        # and end inside a unit, beside units a long read left cached.
        for skip, length in ((0, 16), (4095, 2), (4096 * 3 - 1, 4099), (37 * MIB + 511, 9000)):
            status, out, _ = vesk(self.image, "crc (hd0)/big.bin\nhexdump -s %d -n %d (hd0)/big.bin"
                                  % (skip, length))
            self.assertEqual(status, 0, out)
            got = bytearray()
            for line in out.splitlines():
                m = re.match(r"[0-9a-f]{8}  ((?:[0-9a-f]{2} +)+)", line)
                if m:
                    got += bytes(int(x, 16) for x in m.group(1).split())
            want = self.data[skip:skip + length]
            # Folded rows ("*") are not expected in random data.
            self.assertEqual(bytes(got), want, (skip, length))

    def test_a_bad_sector_inside_a_long_read(self):
        bad = self.data_sector + 5000 * 8 // self.cluster_sectors * self.cluster_sectors // 8 + 3
        status, out, _ = vesk(self.image, "crc (hd0)/big.bin", ["--bad-sectors", "0:%d" % bad])
        self.assertEqual(status, 1)
        self.assertIn("error: efidisk read error", out)
        self.assertNotRegex(out, r"^[0-9a-f]{8}$")
        # The bytes before it still arrive, through the large requests.
        before = (bad - self.data_sector) * 512
        skip = before - 4096
        status, out, _ = vesk(self.image, "hexdump -s %d -n 4096 (hd0)/big.bin" % skip,
                              ["--bad-sectors", "0:%d" % bad])
        self.assertEqual(status, 0, out)
        first = out.splitlines()[0] if out else ""
        self.assertTrue(first.startswith("%08x  %s" % (skip, self.data[skip:skip + 8].hex(" "))),
                        first)


if __name__ == "__main__":
    unittest.main()
