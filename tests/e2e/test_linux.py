#!/usr/bin/env python3
"""Real Debian kernels boot from the prompt on OVMF ia32: `linux`, `initrd`
and `boot` start the i386 "686" kernel (qemu-system-i386) and the amd64
kernel through its 32-bit entry (qemu-system-x86_64 -cpu max, the same
32-bit firmware); the busybox initramfs prints a marker line with
/proc/cmdline and powers off. The time from the `boot` line to the
kernel's first console line is printed, not judged."""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import linux_assets  # noqa: E402
import ovmf  # noqa: E402

PROMPT = re.compile(r"(vesk rescue|\w+:vesk)> ")
FIRST_LINE = re.compile(r"\[ *\d+\.\d+\] ")

CASES = [
    # name, kernel, QEMU, extra arguments, memory (MiB)
    ("686", "686", "qemu-system-i386", [], 512),
    ("amd64", "amd64", "qemu-system-x86_64", ["-cpu", "max"], 512),
]


def boot_one(t, name, kernel, initrd, qemu, extra, memory):
    work = ovmf.Workdir("linux-" + name)
    image = os.path.join(ovmf.EFI_DIR, "vesk.efi")
    ovmf.need(image, qemu)
    files = {ovmf.BOOT_PATH: image, "vmlinuz": kernel, "initrd.img": initrd}
    disk = work.path("disk.img")
    ovmf.make_gpt_disk(disk, 80, [{"size_mb": 72, "files": files}])
    args = "console=ttyS0 panic=-1 vesk.test=%s" % name
    saved = ovmf.QEMU
    ovmf.QEMU = qemu
    try:
        with ovmf.Machine(work, [disk], memory_mb=memory, extra_args=extra) as m:
            m.expect(PROMPT, timeout=120)
            out = m.command("linux (hd0,1)/vmlinuz " + args, PROMPT, timeout=120)
            t.check("%s: linux loads the kernel" % name, "[Linux-bzImage" in out and "error" not in out, out)
            out = m.command("initrd (hd0,1)/initrd.img", PROMPT, timeout=120)
            t.check("%s: initrd loads" % name, "[Initrd, addr=" in out and "error" not in out, out)
            m.type("boot\r")
            start = time.monotonic()
            m.expect(FIRST_LINE, timeout=120)
            first = time.monotonic() - start
            m.expect(linux_assets.MARKER + ": ", timeout=180)
            cmdline = m.expect("\n", timeout=10).strip()
            marker = time.monotonic() - start
            t.check("%s: the kernel runs /init with the command line" % name,
                    cmdline == "BOOT_IMAGE=(hd0,1)/vmlinuz " + args, cmdline)
            deadline = time.monotonic() + 60
            while m.alive() and time.monotonic() < deadline:
                m._pump(0.5)
            t.check("%s: the kernel powers the machine off" % name, not m.alive() and m.proc.returncode == 0,
                    "still running" if m.alive() else "exit %s" % m.proc.returncode)
            print("  time %s: boot line to first kernel line %.2fs, to the marker %.2fs" % (name, first, marker))
    finally:
        ovmf.QEMU = saved


def main():
    t = ovmf.Checks("e2e linux")
    try:
        assets = linux_assets.prepare()
    except (ovmf.Failure, OSError) as e:
        t.fail("prepare the kernels and the initramfs", str(e))
        return t.finish()
    for name, arch, qemu, extra, memory in CASES:
        try:
            boot_one(t, name, assets[arch], assets["initrd"], qemu, extra, memory)
        except ovmf.Failure as e:
            t.fail("%s: boot" % name, str(e))
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
