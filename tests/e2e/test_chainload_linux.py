#!/usr/bin/env python3
"""`chainloader` starts Debian's 686 Linux kernel on OVMF through the
kernel's own EFI stub (an IA-32 EFI application): the stub reads the load
options as its command line, loads the initramfs named by initrd= from the
device of the loaded image, and the initramfs /init prints its marker line
with /proc/cmdline before powering off."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import linux_assets  # noqa: E402
import ovmf  # noqa: E402

PROMPT = re.compile(r"(vesk rescue|\w+:vesk)> ")
MODULES = ["fshelp", "fat", "gpt", "pc", "boot", "chain"]
CMDLINE = "console=ttyS0 initrd=\\initrd.img"


def main():
    t = ovmf.Checks("e2e chainload linux")
    work = ovmf.Workdir("chainload-linux")
    try:
        assets = linux_assets.prepare()
        image = ovmf.build_image(work.path("vesk.efi"), MODULES)
        files = {
            ovmf.BOOT_PATH: image,
            "vmlinuz-686": assets["686"],
            "initrd.img": assets["initrd"],
        }
        esp = work.path("esp.img")
        ovmf.make_gpt_disk(esp, 64, [{"size_mb": 56, "files": files}])
    except (ovmf.Failure, OSError) as e:
        t.fail("build the disk", str(e))
        return t.finish()

    with ovmf.Machine(work, [esp], memory_mb=512) as m:
        try:
            m.expect(PROMPT, timeout=120)
            # Single quotes keep the backslash for the kernel's stub.
            out = m.command("chainloader (hd0,1)/vmlinuz-686 console=ttyS0 'initrd=\\initrd.img'",
                            PROMPT, timeout=60)
            t.check("chainloader loads the kernel image",
                    "File(vmlinuz-686)" in out and "error" not in out, out)
            m.type("boot\r")
            m.expect(re.compile(linux_assets.MARKER + r": [^\n]*\n"), timeout=240)
            text = m.text[: m.pos]
            marker = text[text.rfind(linux_assets.MARKER):].strip()
            t.check("the initramfs runs with the load options as the command line",
                    marker == "%s: %s" % (linux_assets.MARKER, CMDLINE), marker)
        except ovmf.Failure as e:
            t.fail("boot Linux", str(e))
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
