#!/usr/bin/env python3
"""The default image starts in normal mode on OVMF ia32 and boots from its
configuration: "vesk.cfg" sets variables, defines and calls a function that
builds the kernel arguments, uses `if`, and holds three menu entries; with
`timeout=0` and `default=1` the second entry boots the Debian 686 kernel
with its initrd, and the initramfs shows the command line that the entry
built from the variables. A second boot: the default entry's kernel is
missing, so `fallback` boots the next entry."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import linux_assets  # noqa: E402
import ovmf  # noqa: E402

CONFIG = """# set by the tests
set timeout=0
set default=1
set console=ttyS0

function kernel_args {
  set args="console=${console} panic=-1"
  set args="$args vesk.test=normal"
}
kernel_args

if ls (${root})/initrd.img; then
  set initrd=(${root})/initrd.img
else
  echo no initrd
fi

menuentry "Zero" {
  echo entry zero must not run
}
menuentry "Debian 686" --class debian --class gnu-linux {
  linux (${root})%(kernel)s $args entry=${default}
  initrd $initrd
}
menuentry "Third" {
  linux (${root})/vmlinuz $args entry=third
  initrd $initrd
}
"""

CASES = [
    # name, kernel path in the second entry, extra lines, entry title booted, command line
    ("default", "/vmlinuz", "", "Debian 686",
     "BOOT_IMAGE=(hd0,1)/vmlinuz console=ttyS0 panic=-1 vesk.test=normal entry=1"),
    ("fallback", "/vmlinuz-missing", "set fallback=2\n", "Third",
     "BOOT_IMAGE=(hd0,1)/vmlinuz console=ttyS0 panic=-1 vesk.test=normal entry=third"),
]


def lists_and_modules():
    """The build's autoload lists and modules, installed beside the image."""
    files = {}
    for name in sorted(os.listdir(ovmf.EFI_DIR)):
        if name.endswith((".mod", ".lst")):
            files["EFI/BOOT/" + name] = os.path.join(ovmf.EFI_DIR, name)
    return files


def boot_case(t, assets, name, kernel, extra, title, want):
    work = ovmf.Workdir("normal-" + name)
    image = os.path.join(ovmf.EFI_DIR, "vesk.efi")
    ovmf.need(image)
    config = CONFIG % {"kernel": kernel}
    config = config.replace("set default=1\n", "set default=1\n" + extra)
    files = {ovmf.BOOT_PATH: image, "EFI/BOOT/vesk.cfg": config.encode(),
             "vmlinuz": assets["686"], "initrd.img": assets["initrd"]}
    files.update(lists_and_modules())
    disk = work.path("disk.img")
    ovmf.make_gpt_disk(disk, 80, [{"size_mb": 72, "files": files}])
    with ovmf.Machine(work, [disk], memory_mb=512) as m:
        before = m.expect("  Booting '", timeout=180)
        t.check("%s: banner, then normal mode" % name,
                "Welcome to VESK!" in before and "ZOR VESK  version 1.96" in before, before[-1500:])
        t.check("%s: the `if` ran its branch" % name, "no initrd" not in before, before[-1500:])
        booted = m.expect(linux_assets.MARKER + ": ", timeout=240)
        cmdline = m.expect("\n", timeout=10).strip()
        t.check("%s: entry zero did not run" % name, "must not run" not in before + booted)
        if name == "fallback":
            t.check("fallback: the missing kernel is reported",
                    "error: " in booted and "Falling back to 'Third'" in booted, booted[-1500:])
        else:
            t.check("default: entry 1 was booted", booted.startswith("Debian 686'"), booted[:200])
        t.check("%s: '%s' booted with the command line it built" % (name, title), cmdline == want,
                cmdline)


def main():
    t = ovmf.Checks("e2e normal")
    try:
        assets = linux_assets.prepare()
    except (ovmf.Failure, OSError) as e:
        t.fail("prepare the kernel and the initramfs", str(e))
        return t.finish()
    for case in CASES:
        try:
            boot_case(t, assets, *case)
        except ovmf.Failure as e:
            t.fail("%s: boot" % case[0], str(e))
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
