#!/usr/bin/env python3
"""Boots the default image in QEMU with OVMF from a small demo ESP.

The disk carries a configuration with a menu of three entries: a Debian
i386 kernel with a busybox initramfs whose /init gives a shell, a second
copy of vesk started through the chainloader, and a command line. On a
terminal the serial console is yours (Ctrl-A X quits QEMU): a key stops the
countdown. The terminal's Backspace, which sends DEL, is passed on as ^H:
the firmware's serial terminal reads DEL as the Delete key and ^H as
backspace. Without a terminal, or with CI=true, it leaves the menu for the
command line, runs `ls` (typed with a Backspace), runs the configuration
again, lets its countdown run out and waits for the kernel's /init.
"""

import fcntl
import os
import re
import select
import subprocess
import sys
import termios
import time
import tty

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
  cat $prefix/vesk.cfg    the configuration that built the menu
  configfile $prefix/vesk.cfg
                          the menu again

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
  set args="console=ttyS0"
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
menuentry "Command line" {
  echo "Type help for the commands, cat (hd0)/welcome.txt for a start."
}
"""

KEYS = """\
Keys: Backspace erases (sent on as ^H, which the firmware reads as backspace);
      Escape stops a long `cat`; Ctrl-A X quits QEMU (Ctrl-A C its monitor).
"""

# The terminal's Backspace (DEL) as the firmware's serial terminal needs it.
BACKSPACE = {0x7F: 0x08}


def keys_for_firmware(data):
    return data.translate(bytes(BACKSPACE.get(b, b) for b in range(256)))


def relay(cmd):
    """Runs CMD on a pseudo-terminal of the terminal's size and copies the
    keys to it through keys_for_firmware; returns its exit status."""
    import pty

    size = fcntl.ioctl(sys.stdin.fileno(), termios.TIOCGWINSZ, b"\0" * 8)
    pid, fd = pty.fork()
    if pid == 0:
        fcntl.ioctl(sys.stdin.fileno(), termios.TIOCSWINSZ, size)
        os.execvp(cmd[0], cmd)
    saved = termios.tcgetattr(sys.stdin.fileno())
    tty.setraw(sys.stdin.fileno())
    try:
        while True:
            ready, _, _ = select.select([sys.stdin.fileno(), fd], [], [])
            if sys.stdin.fileno() in ready:
                data = os.read(sys.stdin.fileno(), 1024)
                if not data:
                    break
                os.write(fd, keys_for_firmware(data))
            if fd in ready:
                try:
                    data = os.read(fd, 65536)
                except OSError:  # QEMU ended
                    break
                if not data:
                    break
                os.write(sys.stdout.fileno(), data)
    finally:
        termios.tcsetattr(sys.stdin.fileno(), termios.TCSADRAIN, saved)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def make_disk(work):
    image = os.path.join(ovmf.EFI_DIR, "vesk.efi")
    ovmf.need(image)
    assets = linux_assets.prepare(["686"], shell=True)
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
        print("vesk demo: QEMU with OVMF, the serial console below. Disk image: %s" % disk)
        print(KEYS, end="")
        print("A menu with a countdown comes first: a key stops it, `c` gives the command line;"
              " then try `cat (hd0)/welcome.txt`.\n", flush=True)
        return relay(machine.command_line(serial=["-nographic", "-serial", "mon:stdio"]))

    print("vesk demo (no terminal): the menu, the command line, the menu again, Linux", flush=True)
    with machine as m:
        try:
            m.expect("booted automatically in", timeout=120)
            m.type("c")
            m.expect(PROMPT, timeout=60)
            # `lx`, Backspace, `s`: the line is `ls`.
            for key in keys_for_firmware(b"lx\x7fs\r"):
                os.write(m.wfd, bytes([key]))
                time.sleep(0.05)
            if "(hd0)" not in m.expect(PROMPT):
                raise ovmf.Failure("Backspace did not erase: %r" % m.text[-200:])
            m.type("configfile $prefix/vesk.cfg\r")
            m.expect("booted automatically in", timeout=60)
            m.expect("Loading Linux with: console=ttyS0", timeout=60)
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
