#!/usr/bin/env python3
"""The Debian 686 kernel and the busybox initramfs boot on OVMF ia32 from an
HFS+ volume beside the ESP: a GPT disk whose first partition is the ESP
holding vesk and whose second is the HFS+ volume of an `xorriso -hfsplus`
image (cut out of its Apple partition map) holding the kernel and the
initrd. vesk finds the volume, reads both files byte for byte (crc against
the host's) and boots them; the initramfs prints its marker line."""

import os
import re
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fs"))
import _fscheck  # noqa: E402
import linux_assets  # noqa: E402
import ovmf  # noqa: E402

PROMPT = re.compile(r"(vesk rescue|\w+:vesk)> ")


def crc_of(path):
    with open(path, "rb") as f:
        return "%08x" % (zlib.crc32(f.read()) & 0xFFFFFFFF)


def main():
    t = ovmf.Checks("e2e linux from HFS+")
    work = ovmf.Workdir("linux-hfsplus")
    try:
        ovmf.need("xorriso")
        assets = linux_assets.prepare()
        image = os.path.join(ovmf.EFI_DIR, "vesk.efi")
        ovmf.need(image)
        with tempfile.TemporaryDirectory(dir=work.dir) as src:
            os.link(assets["686"], os.path.join(src, "vmlinuz"))
            os.link(assets["initrd"], os.path.join(src, "initrd.img"))
            volume = _fscheck.xorriso_hfsplus(src, work.path("hfsplus.img"))
        disk = work.path("disk.img")
        parts = ovmf.make_gpt_disk(disk, 96, [{"size_mb": 16, "files": {ovmf.BOOT_PATH: image}},
                                             {"size_mb": 72, "type": "af00"}])
        with open(volume, "rb") as f, open(disk, "r+b") as d:
            d.seek(parts[1][0] * 512)
            d.write(f.read())
    except (ovmf.Failure, OSError, RuntimeError) as e:
        t.fail("make the disk with the ESP and the HFS+ volume", str(e))
        return t.finish()

    args = "console=ttyS0 panic=-1 vesk.test=hfsplus"
    try:
        with ovmf.Machine(work, [disk], memory_mb=512) as m:
            m.expect(PROMPT, timeout=120)
            out = m.command("ls (hd0,2)", PROMPT, timeout=60)
            t.check("the second partition is an HFS+ volume", "Filesystem type hfsplus" in out, out)
            out = m.command("crc (hd0,2)/vmlinuz", PROMPT, timeout=120)
            t.check("the kernel reads byte for byte", crc_of(assets["686"]) in out, out)
            out = m.command("crc (hd0,2)/INITRD.IMG", PROMPT, timeout=120)
            t.check("the initrd reads byte for byte, found ignoring case",
                    crc_of(assets["initrd"]) in out, out)
            out = m.command("linux (hd0,2)/vmlinuz " + args, PROMPT, timeout=120)
            t.check("linux loads the kernel", "[Linux-bzImage" in out and "error" not in out, out)
            out = m.command("initrd (hd0,2)/initrd.img", PROMPT, timeout=120)
            t.check("initrd loads", "[Initrd, addr=" in out and "error" not in out, out)
            m.type("boot\r")
            m.expect(linux_assets.MARKER + ": ", timeout=240)
            cmdline = m.expect("\n", timeout=10).strip()
            t.check("the kernel runs /init with the command line",
                    cmdline == "BOOT_IMAGE=(hd0,2)/vmlinuz " + args, cmdline)
    except ovmf.Failure as e:
        t.fail("boot from the HFS+ volume", str(e))
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
