#!/usr/bin/env python3
"""An image without module `normal` boots on OVMF into the rescue shell,
which sets and lists variables, loads modules from `prefix`, lists devices
and rejects unknown commands."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ovmf  # noqa: E402

PROMPT = "vesk rescue> "
# fat reads `prefix`; the test modules travel only as files.
IMAGE_MODULES = ["fat"]
FILE_MODULES = ["testmod_a", "testmod_b", "testmod_c"]


def main():
    t = ovmf.Checks("e2e rescue")
    work = ovmf.Workdir("rescue")
    try:
        image = ovmf.build_image(work.path("rescue.efi"), IMAGE_MODULES)
        files = {ovmf.BOOT_PATH: image}
        for m in FILE_MODULES:
            files["EFI/BOOT/%s.mod" % m] = ovmf.module_file(m)
        esp = ovmf.make_fat(work.path("esp.img"), files)
    except ovmf.Failure as e:
        t.fail("build the rescue image and its ESP", str(e))
        return t.finish()

    with ovmf.Machine(work, [esp]) as m:
        try:
            before = m.expect(PROMPT, timeout=90)
        except ovmf.Failure as e:
            t.fail("reach the rescue prompt", str(e))
            return t.finish()
        t.check("banner", "Welcome to VESK!" in before, before[-800:])
        t.check("rescue mode announced", "Entering rescue mode..." in before, before[-800:])
        t.check(
            "banner comes before the rescue notice",
            before.find("Welcome to VESK!") < before.find("Entering rescue mode..."),
        )
        try:
            run_session(t, m)
        except ovmf.Failure as e:
            t.fail("console session", str(e))
    return t.finish()


def run_session(t, m):
    def cmd(line):
        return m.command(line, PROMPT)

    out = cmd("set foo=bar")
    t.check("set foo=bar prints nothing", out.strip() == "", out)
    out = cmd("set")
    lines = out.splitlines()
    t.check("set lists foo=bar", "foo=bar" in lines, out)
    # Loaded from a whole-disk FAT volume: no partition part.
    t.check("prefix from the loaded image", "prefix=(hd0)/EFI/BOOT" in lines, out)
    t.check("root from prefix", "root=hd0" in lines, out)
    names = [l.split("=", 1)[0] for l in lines if "=" in l]
    t.check("set lists in name order", names == sorted(names), out)

    # testmod_c pulls testmod_a and testmod_b from `prefix` as well.
    out = cmd("insmod testmod_c")
    t.check("insmod testmod_c (with its dependencies) from prefix", "error" not in out, out)
    out = cmd("insmod /EFI/BOOT/testmod_a.mod")
    t.check(
        "the dependency was really loaded",
        "`testmod_a' is already loaded" in out,
        out,
    )
    out = cmd("insmod nosuchmod")
    t.check("insmod of a missing module fails", out.startswith("error: "), out)

    out = cmd("ls")
    t.check("ls lists the boot disk", re.search(r"(^|\s)\(hd0\)(\s|$)", out) is not None, out)
    out = cmd("ls /EFI/BOOT/")
    t.check(
        "ls lists prefix",
        all(x in out.lower().split() for x in ["bootia32.efi", "testmod_a.mod"]),
        out,
    )

    out = cmd("frobnicate now")
    t.check("unknown command named", "Unknown command `frobnicate'" in out, out)
    t.check("help hinted", "Try `help' for usage" in out, out)

    # Assignment without `set`, through the root write hook.
    cmd("root=(hd0)")
    out = cmd("set")
    t.check("root=(hd0) stores hd0", "root=hd0" in out.splitlines(), out)


if __name__ == "__main__":
    sys.exit(main())
