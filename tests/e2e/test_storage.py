#!/usr/bin/env python3
"""The default image boots on OVMF from the ESP (partition 2) of a GPT disk
that the firmware finds after a disk with an MBR and logical partitions,
and sees both: devices and
partitions are listed, files are listed, shown and checksummed, `prefix` and
`root` name the partition the firmware loaded the image from, and a module
that exists only as a file under `prefix` loads."""

import glob
import os
import random
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ovmf  # noqa: E402

PROMPT = re.compile(r"(vesk rescue|\w+:vesk)> ")
HELLO = b"Hello from the ESP.\nSecond line.\n"
LOGICAL5 = b"inside logical partition five\n"
GPT1 = b"the GPT disk's first partition\n"
random.seed(7)
DATA = bytes(random.getrandbits(8) for _ in range(5000))
DATA6 = bytes(random.getrandbits(8) for _ in range(1500))

# Slot 1 FAT, slot 2 extended holding logical partitions 5 and 6 (FAT).
MBR_SCRIPT = """label: dos
start=2048, size=8M, type=c
start=18432, type=5
size=4M, type=c
size=4M, type=c
"""


def devices(text):
    return set(re.findall(r"\(([a-z]+\d+(?:,[0-9a-z,]+)?)\)", text))


def main():
    t = ovmf.Checks("e2e storage")
    work = ovmf.Workdir("storage")
    try:
        image = os.path.join(ovmf.EFI_DIR, "vesk.efi")
        ovmf.need(image)
        files = {ovmf.BOOT_PATH: image, "hello.txt": HELLO, "data.bin": DATA, "docs/readme.txt": b"r\n"}
        for p in sorted(glob.glob(os.path.join(ovmf.EFI_DIR, "*.mod")) + glob.glob(os.path.join(ovmf.EFI_DIR, "*.lst"))):
            files["EFI/BOOT/" + os.path.basename(p)] = p
        files["EFI/BOOT/testmod_a.mod"] = ovmf.module_file("testmod_a")
        gpt = work.path("gpt.img")
        ovmf.make_gpt_disk(
            gpt,
            52,
            [
                {"size_mb": 4, "type": "0700", "files": {"gpt1.txt": GPT1}, "label": "DATA"},
                {"size_mb": 40, "files": files},
            ],
        )
        mbr = work.path("mbr.img")
        ovmf.make_mbr_disk(
            mbr,
            24,
            MBR_SCRIPT,
            {1: {"a.txt": b"primary\n"}, 5: {"b.txt": LOGICAL5}, 6: {"c.bin": DATA6}},
        )
    except ovmf.Failure as e:
        t.fail("build the disks", str(e))
        return t.finish()

    # The firmware tries the MBR disk first and finds no boot file there.
    with ovmf.Machine(work, [mbr, gpt]) as m:
        try:
            before = m.expect(PROMPT, timeout=120)
            t.check("banner", "Welcome to VESK!" in before, before[-800:])
            run_session(t, m)
        except ovmf.Failure as e:
            t.fail("console session", str(e))
    return t.finish()


def run_session(t, m):
    def cmd(line):
        return m.command(line, PROMPT)

    out = cmd("set")
    lines = out.splitlines()
    pre = [l for l in lines if l.startswith("prefix=")]
    mm = re.fullmatch(r"prefix=\((hd[01]),2\)/EFI/BOOT", pre[0]) if pre else None
    if not t.check("prefix names the ESP partition", mm is not None, out):
        return
    esp_disk = mm.group(1)
    esp = esp_disk + ",2"
    other = "hd1" if esp_disk == "hd0" else "hd0"
    t.check("root names the ESP partition", "root=" + esp in lines, out)

    out = cmd("ls")
    want = {esp_disk, esp_disk + ",1", esp, other, other + ",1", other + ",5", other + ",6"}
    # Exactly the two disks: a logical partition's handle nests under the
    # extended partition's, which must not turn into a disk of its own.
    t.check("ls shows both disks and their partitions", devices(out) == want, "want %s\n%s" % (sorted(want), out))

    out = cmd("ls -l (%s)/" % esp)
    # FAT shows 8.3 names in lower case.
    rows = [r.lower().split() for r in out.splitlines()]

    def row(first, name):  # a modification time may stand between them
        return any(r and r[0] == first and r[-1] == name for r in rows)

    t.check("ls -l lists hello.txt with its size", row(str(len(HELLO)), "hello.txt"), out)
    t.check("ls -l lists data.bin with its size", row(str(len(DATA)), "data.bin"), out)
    t.check("ls -l marks directories", row("dir", "efi/") and row("dir", "docs/"), out)

    out = cmd("cat (%s)/hello.txt" % esp)
    t.check("cat shows the file", HELLO.decode() in out, out)
    out = cmd("cat (%s,1)/gpt1.txt" % esp_disk)
    t.check("cat from the other GPT partition", GPT1.decode() in out, out)
    out = cmd("cat (%s,5)/b.txt" % other)
    t.check("cat from a logical partition", LOGICAL5.decode() in out, out)

    out = cmd("crc (%s)/data.bin" % esp)
    t.check("crc of a file", out.strip() == ovmf.crc32(DATA), "want %s\n%s" % (ovmf.crc32(DATA), out))
    out = cmd("crc (%s,6)/c.bin" % other)
    t.check("crc of a file on the second logical partition", out.strip() == ovmf.crc32(DATA6), out)

    # Only under prefix: not in the image.
    out = cmd("insmod testmod_a")
    t.check("insmod of a module file under prefix", "error" not in out, out)
    out = cmd("insmod /EFI/BOOT/testmod_a.mod")
    t.check("it is loaded", "`testmod_a' is already loaded" in out, out)


if __name__ == "__main__":
    sys.exit(main())
