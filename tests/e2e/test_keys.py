#!/usr/bin/env python3
"""What the firmware's serial terminal makes of typed bytes, on OVMF and in
vesk-emu: the probe module `keyprobe` prints each keystroke the firmware
hands over, and both worlds must agree, so tests of the editors in the
simulator see what users get (a terminal's Backspace sends DEL)."""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ovmf  # noqa: E402

PROMPT = "vesk rescue> "
# DEL (Backspace on most terminals), ^H, an arrow key, tab, a letter, Enter.
BYTES = [b"\x7f", b"\x08", b"\x1b[A", b"\t", b"a", b"\r"]
KEY = re.compile(r"^key ([0-9a-f]{2}) ([0-9a-f]{4})$", re.M)


def emu_keys(esp, image):
    keys = "insmod /EFI/BOOT/keyprobe.mod\\nkeyprobe %d\\n" % len(BYTES)
    keys += "".join("\\x%02x" % b for s in BYTES for b in s)
    r = subprocess.run([os.path.join(ovmf.BIN, "vesk-emu"), "--image", image, "--disk", esp,
                        "--snapshot", "--boot", "0:/" + ovmf.BOOT_PATH, "--keys", keys],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    return KEY.findall(ovmf.clean(r.stdout.encode()))


def main():
    t = ovmf.Checks("e2e keys")
    work = ovmf.Workdir("keys")
    try:
        image = ovmf.build_image(work.path("rescue.efi"), ["fat"])
        esp = ovmf.make_fat(work.path("esp.img"), {
            ovmf.BOOT_PATH: image, "EFI/BOOT/keyprobe.mod": ovmf.module_file("keyprobe")})
        ovmf.need(os.path.join(ovmf.BIN, "vesk-emu"))
    except ovmf.Failure as e:
        t.fail("build the image and its ESP", str(e))
        return t.finish()

    with ovmf.Machine(work, [esp]) as m:
        try:
            m.expect(PROMPT, timeout=90)
            m.command("insmod /EFI/BOOT/keyprobe.mod", PROMPT)
            m.type("keyprobe %d\r" % len(BYTES))
            m.expect("keyprobe: ready")
            # One key at a time: the terminal reads a sequence by its timing.
            for s in BYTES:
                os.write(m.wfd, s)
                time.sleep(0.3)
            out = m.expect(PROMPT, timeout=30)
            real = KEY.findall(out)
        except ovmf.Failure as e:
            t.fail("probe the keys on OVMF", str(e))
            return t.finish()
    t.check("OVMF hands over one keystroke per typed key", len(real) == len(BYTES), str(real))
    t.check("OVMF reads DEL as the Delete key", real[:1] == [("08", "0000")], str(real))
    sim = emu_keys(esp, image)
    t.check("vesk-emu hands over the same keystrokes", sim == real, "OVMF %s\nemu  %s" % (real, sim))
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
