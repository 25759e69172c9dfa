#!/usr/bin/env python3
"""The hardware and firmware commands on OVMF under QEMU's q35 machine:
lspci lists the chipset functions with the vendor and device numbers QEMU
gives them, date shows and sets the emulated clock (started at a known
time), and gptsync writes a hybrid MBR to a scratch GPT disk that sfdisk
then reads back, with every other sector of the disk as it was."""

import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ovmf  # noqa: E402

PROMPT = re.compile(r"(vesk rescue|\w+:vesk)> ")
IMAGE_MODULES = ["fat", "pc", "gpt", "lspci", "date", "gptsync"]
RTC = "2021-03-04T05:06:07"
MIB = 1 << 20

# q35's chipset (QEMU's hw/pci-host/q35.c and hw/isa/lpc_ich9.c, ahci,
# smbus_ich9): MCH host bridge, ICH9 LPC, ICH9 AHCI and ICH9 SMBus.
Q35 = [
    "00:00.0 8086:29c0 [0600] Host Bridge",
    "00:1f.0 8086:2918 [0601] ISA Bridge",
    "00:1f.2 8086:2922 [0106] SATA Controller [PI 01]",
    "00:1f.3 8086:2930 [0c05] Serial Bus Controller",
]


def main():
    t = ovmf.Checks("e2e hardware")
    work = ovmf.Workdir("hardware")
    try:
        image = ovmf.build_image(work.path("hw.efi"), IMAGE_MODULES)
        esp = ovmf.make_fat(work.path("esp.img"), {ovmf.BOOT_PATH: image})
        scratch = work.path("scratch.img")
        parts = ovmf.make_gpt_disk(scratch, 48, [
            {"size_mb": 8, "type": "0700", "files": {"x.txt": b"x\n"}},
            {"size_mb": 8, "type": "8300"},
            {"size_mb": 8, "type": "af00"},
        ])  # fmt: skip
        original = work.path("scratch.orig")
        shutil.copyfile(scratch, original)
    except ovmf.Failure as e:
        t.fail("build the image and the disks", str(e))
        return t.finish()

    with ovmf.Machine(work, [esp, scratch], extra_args=["-rtc", "base=" + RTC]) as m:
        try:
            m.expect(PROMPT, timeout=120)
            session(t, m)
        except ovmf.Failure as e:
            t.fail("console session", str(e))

    check_disk(t, work, scratch, original, parts)
    return t.finish()


def session(t, m):
    def cmd(line):
        return m.command(line, PROMPT, timeout=60)

    out = cmd("lspci")
    lines = [l.strip() for l in out.splitlines() if l.strip()]
    t.check("lspci lists q35's chipset", all(l in lines for l in Q35), out)
    t.check("lspci lists nothing else", len(lines) == len(Q35), out)

    out = cmd("date").strip()
    mm = re.fullmatch(r"2021-03-04 05:(\d\d):(\d\d) Thursday", out)
    # The clock started at 05:06:07 and ran while the firmware booted.
    t.check("date shows the emulated clock", mm is not None and 6 <= int(mm.group(1)) <= 20, out)

    out = cmd("date 2030-01-02 03:04:05")
    t.check("date sets the clock", out.strip() == "", out)
    out = cmd("date").strip()
    mm = re.fullmatch(r"2030-01-02 03:04:(\d\d) Wednesday", out)
    t.check("date reads the set clock back", mm is not None and int(mm.group(1)) < 40, out)
    out = cmd("date 12:00")
    out = cmd("date").strip()
    t.check("a time alone keeps the date", re.fullmatch(r"2030-01-02 12:00:\d\d Wednesday", out) is not None, out)
    out = cmd("date 1979-01-01")
    t.check("date refuses 1979", "invalid datetime" in out, out)

    out = cmd("ls")
    t.check("the scratch disk is hd1", re.search(r"\(hd1,3\)", out) is not None, out)
    out = cmd("gptsync (hd1) 1 2+ 3-0xaf")
    t.check("gptsync writes", out.strip() == "New MBR is written to '(hd1)'", out)
    out = cmd("gptsync (hd0) 1")
    t.check("gptsync refuses a disk without GPT", "error:" in out, out)


def check_disk(t, work, scratch, original, parts):
    with open(scratch, "rb") as f:
        new = f.read()
    with open(original, "rb") as f:
        old = f.read()
    t.check("the disk keeps its size", len(new) == len(old))
    changed = [i for i in range(0, min(len(new), len(old)), 512) if new[i:i + 512] != old[i:i + 512]]
    t.check("only sector 0 changed", changed == [0], "changed sectors: %s" % changed[:10])
    t.check("the boot code stayed", new[:446] == old[:446])

    only = work.path("mbr-only.img")
    with open(only, "wb") as f:
        f.write(new[:512])
        f.truncate(len(new))
    text = ovmf.run(["sfdisk", "--dump", only])
    rows = re.findall(r"start=\s*(\d+), size=\s*(\d+), type=(\w+)(, bootable)?", text)
    (s1, n1), (s2, n2), (s3, n3) = parts
    want = [
        (1, s1 - 1, "ee", False),
        (s1, n1, "c", False),
        (s2, n2, "83", True),
        (s3, n3, "af", False),
    ]
    got = [(int(a), int(b), c, bool(d)) for a, b, c, d in rows]
    t.check("sfdisk reads the hybrid MBR back", got == want, "want %s\n%s" % (want, text))


if __name__ == "__main__":
    sys.exit(main())
