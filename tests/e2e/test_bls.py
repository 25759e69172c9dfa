#!/usr/bin/env python3
"""Boot entries that systemd's kernel-install writes, booted on OVMF ia32:
an ESP whose "vesk.cfg" is just `set timeout=0` and `bls`, holding two
entries (layout=bls) for the Debian 686 kernel with the busybox initramfs
and different options. The newer version boots and its options reach
/proc/cmdline; with `default` in loader/loader.conf naming the older
entry's file, the older one boots."""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kernel_install  # noqa: E402
import linux_assets  # noqa: E402
import ovmf  # noqa: E402

OLD, NEW = "6.1.0-9-686", "6.1.0-10-686"
OPTIONS = {OLD: "console=ttyS0 panic=-1 vesk.test=bls-old",
           NEW: "console=ttyS0 panic=-1 quiet vesk.test=bls-new"}


def boot_case(t, assets, name, loader_conf, version):
    work = ovmf.Workdir("bls-" + name)
    image = os.path.join(ovmf.EFI_DIR, "vesk.efi")
    ovmf.need(image)
    files, entries = kernel_install.stage(
        work.path(), [(v, assets["686"], assets["initrd"], o) for v, o in OPTIONS.items()])
    files.update({ovmf.BOOT_PATH: image, "EFI/BOOT/vesk.cfg": b"set timeout=0\nbls\n"})
    if loader_conf:
        files["loader/loader.conf"] = (loader_conf % entries[OLD]).encode()
    disk = work.path("disk.img")
    ovmf.make_gpt_disk(disk, 64, [{"size_mb": 56, "files": files}])
    with ovmf.Machine(work, [disk], memory_mb=512) as m:
        before = m.expect("  Booting '", timeout=180)
        t.check("%s: normal mode ran vesk.cfg" % name, "ZOR VESK  version 1.96" in before, before[-1500:])
        booted = m.expect(linux_assets.MARKER + ": ", timeout=240)
        cmdline = m.expect("\n", timeout=10).strip()
    title = "Debian GNU/Linux 12 (bookworm) (%s)'" % version
    t.check("%s: the entry of %s booted" % (name, version), booted.startswith(title), booted[:300])
    want = "BOOT_IMAGE=(hd0,1)/%s/%s/linux %s systemd.machine_id=%s" % (
        kernel_install.MACHINE_ID, version, OPTIONS[version], kernel_install.MACHINE_ID)
    t.check("%s: its options reached /proc/cmdline" % name, cmdline == want, cmdline)


def main():
    t = ovmf.Checks("e2e bls")
    try:
        assets = linux_assets.prepare()
    except (ovmf.Failure, OSError) as e:
        t.fail("prepare the kernel and the initramfs", str(e))
        return t.finish()
    for name, loader_conf, version in [("newest", None, NEW),
                                       ("loader-conf-default", "timeout 5\ndefault %s\n", OLD)]:
        try:
            boot_case(t, assets, name, loader_conf, version)
        except ovmf.Failure as e:
            t.fail("%s: boot" % name, str(e))
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
