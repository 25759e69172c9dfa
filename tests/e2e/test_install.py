#!/usr/bin/env python3
"""What vesk-install lays out boots on OVMF: from the build tree into a
whole FAT image made by mkfs.fat, and from the Debian package (unpacked
into a scratch root) into the ESP partition of a GPT disk, with an image
of fewer modules, so that the rest must load from the prefix."""

import glob
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ovmf  # noqa: E402

PROMPT = re.compile(r"(vesk rescue|\w+:vesk)> ")


def install(installer, *args):
    r = subprocess.run([installer] + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise ovmf.Failure("%s %s: %s" % (installer, " ".join(args), r.stdout))
    return r.stdout


def boot(t, work, disk, checks):
    """Boots DISK and runs (command, what, test of its output) at the prompt."""
    with ovmf.Machine(work, [disk]) as m:
        try:
            # The sample configuration's menu: a key stops its countdown,
            # and "c" leaves it for the command line.
            m.expect("booted automatically in", timeout=120)
            m.type("c")
            m.expect(PROMPT, timeout=60)
            t.check("%s: the sample menu, then the prompt" % work.dir.rsplit("/", 1)[-1], True)
            for command, what, ok in checks:
                out = m.command(command, PROMPT, timeout=60)
                t.check(what, ok(out), out)
        except ovmf.Failure as e:
            t.fail("boot %s" % disk, str(e))


def from_build_tree(t):
    work = ovmf.Workdir("install-build")
    try:
        installer = os.path.join(ovmf.BIN, "vesk-install")
        ovmf.need(installer)
        disk = ovmf.make_fat(work.path("esp.img"), {}, size_mb=32)
        install(installer, "--esp-image", disk)
    except ovmf.Failure as e:
        return t.fail("install from the build tree", str(e))
    boot(t, work, disk, [
        ("set", "prefix is the image's directory",
         lambda out: re.search(r"^prefix=\(hd0\)/EFI/BOOT$", out, re.M) is not None),
        ("ls (hd0)/EFI/BOOT/", "the sample vesk.cfg beside the image",
         lambda out: "vesk.cfg" in out.split()),
    ])


def from_package(t):
    work = ovmf.Workdir("install-deb")
    try:
        debs = sorted(glob.glob(os.path.join(ovmf.BUILD, "vesk_*_amd64.deb")))
        if not debs:
            raise ovmf.Failure("no package in %s (run `make deb`)" % ovmf.BUILD)
        root = work.path("root")
        ovmf.run(["dpkg-deb", "-x", debs[-1], root])
        installer = os.path.join(root, "usr", "bin", "vesk-install")
        disk = work.path("gpt.img")
        parts = ovmf.make_gpt_disk(disk, 40, [{"size_mb": 32, "files": {}}])
        install(installer, "--esp-image", disk + ":1", "--image-modules", "fat gpt ls")
        cfg = subprocess.run(["mtype", "-i", "%s@@%d" % (disk, parts[0][0] * 512), "::/EFI/BOOT/vesk.cfg"],
                             stdout=subprocess.PIPE, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"),
                             check=True).stdout
    except (ovmf.Failure, OSError, subprocess.CalledProcessError) as e:
        return t.fail("install from the package in a scratch root", str(e))
    boot(t, work, disk, [
        ("insmod crc", "a module that is not in the image loads from the prefix",
         lambda out: "error" not in out),
        ("crc (hd0,1)/EFI/BOOT/vesk.cfg", "a command of that module reads the sample vesk.cfg",
         lambda out: ovmf.crc32(cfg) in out),
        ("ls (hd0,1)/EFI/BOOT/", "the package's modules lie in the prefix",
         lambda out: "crc.mod" in out.split() and "vesk.cfg" in out.split()),
    ])


def main():
    t = ovmf.Checks("e2e install")
    from_build_tree(t)
    from_package(t)
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
