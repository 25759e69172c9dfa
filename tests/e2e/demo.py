#!/usr/bin/env python3
"""Boots the default image in QEMU with OVMF from a small demo ESP.

The disk carries a configuration with a menu of two entries: a Debian
i386 kernel with a busybox initramfs, and a second copy of vesk started
through the chainloader; `c` in the menu gives the command line. On a
terminal the serial console is on stdio and the session is yours (Ctrl-A X
quits QEMU): a key stops the countdown. Without a terminal, or with CI=true,
the countdown runs out, the Linux entry boots, and the run waits for its
/init.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import linux_assets  # noqa: E402
import ovmf  # noqa: E402


WELCOME = b"""Welcome to the vesk demo disk.

Try these at the prompt:
  ls                      the devices
  ls -l (hd0)/            this disk
  cat (hd0)/notes/ideas.txt
  crc (hd0)/welcome.txt
  set                     the variables (prefix, root)
  cat $prefix/vesk.cfg    the configuration that built the menu
  insmod testmod_a        a module loaded from prefix

And to boot Linux by hand:
  linux (hd0)/vmlinuz-686 console=ttyS0
  initrd (hd0)/initrd.img
  boot
"""
IDEAS = b"A second file, in a directory.\n"

CONFIG = b"""# The demo menu: the highlighted entry boots when the countdown ends.
set timeout=10
set default=0

function linux_args {
  set args="console=ttyS0 panic=-1"
}
linux_args

menuentry "Debian GNU/Linux (686)" --class debian {
  echo "Loading Linux with: $args"
  linux (${root})/vmlinuz-686 $args
  initrd (${root})/initrd.img
}
menuentry "vesk again, through the chainloader" --class efi {
  chainloader (${root})/EFI/chain/vesk.efi
  boot
}
"""


def make_disk(work):
    image = os.path.join(ovmf.EFI_DIR, "vesk.efi")
    ovmf.need(image)
    assets = linux_assets.prepare()
    files = {ovmf.BOOT_PATH: image, "EFI/BOOT/vesk.cfg": CONFIG, "EFI/chain/vesk.efi": image,
             "welcome.txt": WELCOME, "notes/ideas.txt": IDEAS,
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
        print("  a menu with a countdown comes first: a key stops it; arrows move, Enter boots,",
              flush=True)
        print("  e edits an entry, c gives the command line: try `cat (hd0)/welcome.txt`",
              flush=True)
        cmd = machine.command_line(serial=["-nographic", "-serial", "mon:stdio"])
        return subprocess.call(cmd)

    print("vesk demo (no terminal): the menu's countdown runs out and Linux boots", flush=True)
    with machine as m:
        try:
            m.expect("booted automatically in", timeout=120)
            m.expect("  Booting 'Debian GNU/Linux (686)'", timeout=60)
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
