#!/usr/bin/env python3
"""Boots the default image in QEMU with OVMF from a small demo ESP.

The disk also carries a Debian i386 kernel and a busybox initramfs, so the
session can end by booting Linux. On a terminal the serial console is on
stdio and the session is yours (Ctrl-A X quits QEMU). Without a terminal, or
with CI=true, it boots, runs `ls`, boots the kernel and waits for its /init.
"""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import linux_assets  # noqa: E402
import ovmf  # noqa: E402

PROMPT = re.compile(r"(vesk rescue|\w+:vesk)> ")

WELCOME = b"""Welcome to the vesk demo disk.

Try these at the prompt:
  ls                      the devices
  ls -l (hd0)/            this disk
  cat (hd0)/notes/ideas.txt
  crc (hd0)/welcome.txt
  set                     the variables (prefix, root)
  insmod testmod_a        a module loaded from prefix

And to boot Linux:
  linux (hd0)/vmlinuz-686 console=ttyS0
  initrd (hd0)/initrd.img
  boot
"""
IDEAS = b"A second file, in a directory.\n"


def make_disk(work):
    image = os.path.join(ovmf.EFI_DIR, "vesk.efi")
    ovmf.need(image)
    assets = linux_assets.prepare()
    files = {ovmf.BOOT_PATH: image, "welcome.txt": WELCOME, "notes/ideas.txt": IDEAS,
             "vmlinuz-686": assets["686"], "initrd.img": assets["initrd"]}
    for name in sorted(os.listdir(ovmf.EFI_DIR)):
        if name.endswith((".mod", ".lst")):
            files["EFI/BOOT/" + name] = os.path.join(ovmf.EFI_DIR, name)
    return ovmf.make_fat(work.path("demo.img"), files, size_mb=64, label="VESKDEMO")


def main():
    work = ovmf.Workdir("demo")
    disk = make_disk(work)
    machine = ovmf.Machine(work, [disk], memory_mb=512)
    interactive = sys.stdin.isatty() and sys.stdout.isatty() and os.environ.get("CI", "") != "true"
    if interactive:
        print("vesk demo: serial console below; Ctrl-A X quits QEMU. Disk image: %s" % disk, flush=True)
        print("  try `cat (hd0)/welcome.txt`; boot Linux with `linux (hd0)/vmlinuz-686 console=ttyS0`,"
              " `initrd (hd0)/initrd.img`, `boot`", flush=True)
        cmd = machine.command_line(serial=["-nographic", "-serial", "mon:stdio"])
        return subprocess.call(cmd)

    print("vesk demo (no terminal): boot, run `ls`, boot Linux", flush=True)
    with machine as m:
        try:
            m.expect(PROMPT, timeout=120)
            m.command("ls", PROMPT)
            m.command("linux (hd0)/vmlinuz-686 console=ttyS0 panic=-1", PROMPT, timeout=120)
            m.command("initrd (hd0)/initrd.img", PROMPT, timeout=120)
            m.type("boot\r")
            m.expect(linux_assets.MARKER + ": ", timeout=240)
            m.expect("\n", timeout=10)
        except ovmf.Failure as e:
            print(m.text)
            print("demo failed: %s" % e, file=sys.stderr)
            return 1
        print(m.text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
