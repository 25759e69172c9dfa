#!/usr/bin/env python3
"""Debian's 686 kernel and the busybox initramfs boot on OVMF ia32 from the
places Linux users keep them: an ext4 /boot partition (as `mke2fs -t ext4`
makes it: extents, 64-bit) beside the ESP on a GPT disk, found by `search
--file --set`; an ISO 9660 image with Rock Ridge and Joliet that the
firmware starts as a CD-ROM through its El Torito EFI image; and the same
ISO as a file on the ESP, opened as a disk with `loopback`. The kernel runs
/init with the command line it was given and powers off."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import linux_assets  # noqa: E402
import ovmf  # noqa: E402

PROMPT = re.compile(r"(vesk rescue|\w+:vesk)> ")
ARGS = "console=ttyS0 panic=-1"


def ext4_disk(work, image, assets):
    """GPT: partition 1 the ESP with the boot image, partition 2 ext4 with
    the kernel and initrd under /boot of the tree."""
    disk = work.path("disk.img")
    parts = ovmf.make_gpt_disk(disk, 96, [
        {"size_mb": 16, "files": {ovmf.BOOT_PATH: image}},
        {"size_mb": 64, "type": "8300", "files": None},
    ])
    tree = work.path("boot-tree")
    os.makedirs(os.path.join(tree, "boot"))
    for name, src in (("vmlinuz", assets["686"]), ("initrd.img", assets["initrd"])):
        _copy(src, os.path.join(tree, "boot", name))
    start, sectors = parts[1]
    ovmf.run(["mke2fs", "-q", "-F", "-t", "ext4", "-L", "LINUXBOOT", "-E", "offset=%d" % (start * 512),
              "-d", tree, disk, "%dk" % (sectors // 2)], env=_tool_env())
    return disk


def iso_image(work, image, assets):
    """A CD image: kernel and initrd in the ISO tree, the boot image in the
    FAT image El Torito names for EFI."""
    tree = work.path("iso-tree")
    os.makedirs(os.path.join(tree, "live"))
    os.makedirs(os.path.join(tree, "boot"))
    _copy(assets["686"], os.path.join(tree, "live", "vmlinuz"))
    _copy(assets["initrd"], os.path.join(tree, "live", "initrd.img"))
    os.symlink("live/vmlinuz", os.path.join(tree, "vmlinuz"))
    ovmf.make_fat(os.path.join(tree, "boot", "efi.img"), {ovmf.BOOT_PATH: image}, size_mb=4, label="EFIBOOT")
    iso = work.path("cd.iso")
    ovmf.run(["xorriso", "-as", "mkisofs", "-quiet", "-r", "-J", "-V", "VESK_LIVE",
              "-e", "boot/efi.img", "-no-emul-boot", "-o", iso, tree])
    return iso


def _copy(src, dst):
    with open(src, "rb") as f, open(dst, "wb") as g:
        g.write(f.read())


def _tool_env():
    return dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


def boot(t, name, work, disks, device, kernel, initrd, fs_line, setup=(), named=None):
    """Boots DISKS; at the prompt runs SETUP (command, check of its output),
    then `ls (DEVICE)`, `linux`, `initrd` and `boot`. NAMED: the device as
    the kernel's command line names it (DEVICE may be a variable)."""
    with ovmf.Machine(work, disks, memory_mb=512) as m:
        m.expect(PROMPT, timeout=180)
        for command, what, ok in setup:
            out = m.command(command, PROMPT, timeout=120)
            t.check("%s: %s" % (name, what), ok(out), out)
        out = m.command("ls (%s)" % device, PROMPT, timeout=120)
        t.check("%s: the device shows its filesystem" % name, fs_line in out, out)
        out = m.command("linux (%s)%s %s" % (device, kernel, ARGS), PROMPT, timeout=180)
        t.check("%s: linux loads the kernel" % name, "[Linux-bzImage" in out and "error" not in out, out)
        out = m.command("initrd (%s)%s" % (device, initrd), PROMPT, timeout=180)
        t.check("%s: initrd loads" % name, "[Initrd, addr=" in out and "error" not in out, out)
        m.type("boot\r")
        m.expect(linux_assets.MARKER + ": ", timeout=300)
        cmdline = m.expect("\n", timeout=10).strip()
        t.check("%s: the kernel runs /init with the command line" % name,
                cmdline == "BOOT_IMAGE=(%s)%s %s" % (named or device, kernel, ARGS), cmdline)


def main():
    t = ovmf.Checks("e2e linux from ext4 and iso9660")
    try:
        assets = linux_assets.prepare()
        image = os.path.join(ovmf.EFI_DIR, "vesk.efi")
        ovmf.need(image, "mke2fs", "xorriso")
    except (ovmf.Failure, OSError) as e:
        t.fail("prepare the kernel, the initramfs and the tools", str(e))
        return t.finish()

    work = ovmf.Workdir("linux-ext4")
    try:
        disk = ext4_disk(work, image, assets)
        # The partition is found by a file on it; the kernel's device is the
        # variable search set.
        found = [("search --file --set=bootdev /boot/vmlinuz", "search finds the kernel's partition",
                  lambda out: "error" not in out),
                 ("echo found $bootdev", "it is the ext4 partition",
                  lambda out: "found hd0,2" in out)]
        boot(t, "ext4", work, [disk], "${bootdev}", "/boot/vmlinuz", "/boot/initrd.img",
             "Filesystem type ext2, Label LINUXBOOT", setup=found, named="hd0,2")
    except ovmf.Failure as e:
        t.fail("ext4: boot", str(e))

    work = ovmf.Workdir("linux-iso9660")
    try:
        iso = iso_image(work, image, assets)
        # The link resolves through Rock Ridge; Joliet has no links.
        boot(t, "iso9660", work, [("cdrom", iso)], "cd0", "/vmlinuz", "/live/initrd.img",
             "Filesystem type iso9660, Label VESK_LIVE")
    except ovmf.Failure as e:
        t.fail("iso9660: boot", str(e))

    work = ovmf.Workdir("linux-loopback")
    try:
        iso = iso_image(work, image, assets)
        esp = ovmf.make_fat(work.path("esp.img"), {ovmf.BOOT_PATH: image, "images/live.iso": iso},
                            size_mb=64)
        loop = [("loopback live (hd0)/images/live.iso", "loopback opens the ISO file as a disk",
                 lambda out: "error" not in out)]
        boot(t, "loopback", work, [esp], "live", "/vmlinuz", "/live/initrd.img",
             "Filesystem type iso9660, Label VESK_LIVE", setup=loop)
    except ovmf.Failure as e:
        t.fail("loopback: boot", str(e))
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
