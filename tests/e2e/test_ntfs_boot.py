#!/usr/bin/env python3
"""The Debian i386 "686" kernel and the busybox initramfs boot on OVMF ia32
from an NTFS volume beside the ESP: a GPT disk whose first partition holds
the boot image and whose second is made by mkntfs and filled by ntfscp.
`ls` shows the volume, `crc` matches the files, and `linux`, `initrd` and
`boot` start the kernel, which runs /init with the command line."""

import os
import re
import shutil
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import linux_assets  # noqa: E402
import ovmf  # noqa: E402

# The rescue prompt, or normal mode's "PARSER:vesk> ".
PROMPT = re.compile(r"(vesk rescue|\w+:vesk)> ")
FIRST_LINE = re.compile(r"\[ *\d+\.\d+\] ")
LABEL = "Windows boot"


def sbin(tool):
    return shutil.which(tool) or shutil.which(tool, path="/usr/sbin:/sbin") or tool


def make_ntfs(path, size_mb, files):
    """An NTFS volume in PATH holding FILES (name on the volume -> host file)."""
    with open(path, "wb") as f:
        f.truncate(size_mb * ovmf.MIB)
    ovmf.run([sbin("mkntfs"), "-F", "-q", "-f", "-L", LABEL, path])
    for dest, src in files.items():
        ovmf.run([sbin("ntfscp"), "-f", path, src, dest])


def main():
    t = ovmf.Checks("e2e ntfs boot")
    work = ovmf.Workdir("ntfs-boot")
    try:
        ovmf.need(sbin("mkntfs"), sbin("ntfscp"), "sgdisk")
        assets = linux_assets.prepare()
        image = os.path.join(ovmf.EFI_DIR, "vesk.efi")
        ovmf.need(image)
        disk = work.path("disk.img")
        parts = ovmf.make_gpt_disk(disk, 120, [
            {"size_mb": 16, "files": {ovmf.BOOT_PATH: image}},
            {"size_mb": 96, "type": "0700"},
        ])  # fmt: skip
        start, sectors = parts[1]
        vol = work.path("ntfs.img")
        make_ntfs(vol, sectors // 2048, {"/vmlinuz": assets["686"], "/initrd.img": assets["initrd"]})
        with open(vol, "rb") as src, open(disk, "r+b") as dst:
            dst.seek(start * 512)
            shutil.copyfileobj(src, dst, 1 << 20)
    except (ovmf.Failure, OSError, subprocess.CalledProcessError) as e:
        t.fail("build the disk with an ESP and an NTFS volume", str(e))
        return t.finish()

    crcs = {}
    for name in ("vmlinuz", "initrd.img"):
        with open(assets["686" if name == "vmlinuz" else "initrd"], "rb") as f:
            crcs[name] = "%08x" % zlib.crc32(f.read())
    args = "console=ttyS0 panic=-1 vesk.test=ntfs"
    try:
        with ovmf.Machine(work, [disk], memory_mb=512) as m:
            m.expect(PROMPT, timeout=120)
            out = m.command("ls (hd0,2)", PROMPT, timeout=60)
            t.check("ls names the NTFS volume and its label",
                    "Filesystem type ntfs, Label %s" % LABEL in out, out)
            out = m.command("ls -l (hd0,2)/", PROMPT, timeout=60)
            t.check("ls -l shows the kernel's size",
                    "%-12d%s" % (os.path.getsize(assets["686"]), "vmlinuz") in out.splitlines(), out)
            for name, want in crcs.items():
                out = m.command("crc (hd0,2)/" + name, PROMPT, timeout=120)
                t.check("crc of %s matches" % name, want in out, out)
            out = m.command("linux (hd0,2)/vmlinuz " + args, PROMPT, timeout=120)
            t.check("linux loads the kernel from NTFS", "[Linux-bzImage" in out and "error" not in out, out)
            out = m.command("initrd (hd0,2)/initrd.img", PROMPT, timeout=120)
            t.check("initrd loads from NTFS", "[Initrd, addr=" in out and "error" not in out, out)
            m.type("boot\r")
            start_time = time.monotonic()
            m.expect(FIRST_LINE, timeout=120)
            m.expect(linux_assets.MARKER + ": ", timeout=180)
            cmdline = m.expect("\n", timeout=10).strip()
            t.check("the kernel runs /init with the command line",
                    cmdline == "BOOT_IMAGE=(hd0,2)/vmlinuz " + args, cmdline)
            deadline = time.monotonic() + 60
            while m.alive() and time.monotonic() < deadline:
                m._pump(0.5)
            t.check("the kernel powers the machine off", not m.alive() and m.proc.returncode == 0,
                    "still running" if m.alive() else "exit %s" % m.proc.returncode)
            print("  time: boot line to the marker %.2fs" % (time.monotonic() - start_time))
    except ovmf.Failure as e:
        t.fail("boot from the NTFS volume", str(e))
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
