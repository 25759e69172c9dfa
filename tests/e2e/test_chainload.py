#!/usr/bin/env python3
"""`chainloader` on OVMF: a tiny EFI application that returns at once comes
back to the system, whose console and disks go on working; a second copy of
the boot image, kept in a directory of the ESP, starts, shows its banner and
its prompt, and its `prefix` names that directory, which it can only have
learnt from the device path the chainloader built."""

import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ovmf  # noqa: E402

PROMPT = re.compile(r"(vesk rescue|\w+:vesk)> ")
MODULES = ["fshelp", "fat", "gpt", "pc", "boot", "chain", "appleldr", "cat", "ls"]
HELLO = b"still here\n"


def efi_app(code):
    """A PE32 EFI application for IA-32 whose entry point runs CODE: one
    section, no relocations (the code must not need any)."""
    text_rva, file_align, sect_align = 0x1000, 0x200, 0x1000
    coff = struct.pack("<HHIIIHH", 0x14C, 1, 0, 0, 0, 224, 0x0102)
    opt = struct.pack(
        "<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII",
        0x10B, 0, 0, file_align, 0, 0, text_rva, text_rva, 0,
        0, sect_align, file_align, 0, 0, 0, 0, 0, 0, 0,
        text_rva + sect_align, file_align, 0, 10, 0,
        0x10000, 0x1000, 0x10000, 0x1000, 0, 16,
    )  # fmt: skip
    opt += b"\0" * (16 * 8)
    section = struct.pack(
        "<8sIIIIIIHHI", b".text", len(code), text_rva, file_align, file_align, 0, 0, 0, 0,
        0x60000020,
    )  # fmt: skip
    headers = b"MZ" + b"\0" * 0x3A + struct.pack("<I", 0x40) + b"PE\0\0" + coff + opt + section
    return headers.ljust(file_align, b"\0") + code.ljust(file_align, b"\0")


# xor eax, eax; ret -- EFI_SUCCESS.
RETURN_SUCCESS = efi_app(b"\x31\xc0\xc3")
# mov eax, EFI_LOAD_ERROR; ret -- a failure without exit data.
RETURN_FAILURE = efi_app(b"\xb8\x01\x00\x00\x80\xc3")

EXIT_TEXT = "no way out"


def exit_with_data(text):
    """An application that calls Exit(ImageHandle, EFI_LOAD_ERROR, size,
    text) with TEXT as UTF-16 in its own image (the firmware copies it)."""
    data = (text + "\0").encode("utf-16-le")
    code = (
        b"\x55\x89\xe5"               # push ebp; mov ebp, esp
        b"\x8b\x45\x0c\x8b\x40\x3c"   # eax = SystemTable->BootServices
        b"\xe8\x00\x00\x00\x00\x59"   # call next; next: pop ecx
        b"\x83\xc1\x1c\x51"           # push next + 28 (the text)
        + b"\x6a" + bytes([len(data)])  # push its size
        + b"\x68\x01\x00\x00\x80"       # push EFI_LOAD_ERROR
        b"\xff\x75\x08"               # push ImageHandle
        b"\xff\x50\x78"               # call BootServices->Exit
        b"\x83\xc4\x10\xb8\x01\x00\x00\x80\x5d\xc3"  # not reached: return the error
    )
    assert len(code) == 42
    return efi_app(code + data)


def main():
    t = ovmf.Checks("e2e chainload")
    work = ovmf.Workdir("chainload")
    try:
        image = ovmf.build_image(work.path("vesk.efi"), MODULES)
        files = {
            ovmf.BOOT_PATH: image,
            "chain/vesk2.efi": image,
            "ret.efi": RETURN_SUCCESS,
            "tools/fail.efi": RETURN_FAILURE,
            "exit.efi": exit_with_data(EXIT_TEXT),
            "hello.txt": HELLO,
        }
        esp = work.path("esp.img")
        ovmf.make_gpt_disk(esp, 48, [{"size_mb": 40, "files": files}])
    except ovmf.Failure as e:
        t.fail("build the disk", str(e))
        return t.finish()

    with ovmf.Machine(work, [esp]) as m:
        try:
            before = m.expect(PROMPT, timeout=120)
            t.check("banner", "Welcome to VESK!" in before, before[-800:])
            run_session(t, m)
        except ovmf.Failure as e:
            t.fail("console session", str(e))
    return t.finish()


def run_session(t, m):
    def cmd(line, timeout=30):
        return m.command(line, PROMPT, timeout)

    out = cmd("chainloader /ret.efi one two")
    t.check("chainloader prints the device path of the file",
            re.search(r"file path: .*/HD\(1,[^)]*\)/File\(\)/File\(ret\.efi\)/EndEntire", out)
            is not None, out)  # fmt: skip
    t.check("chainloader succeeds", "error" not in out, out)
    out = cmd("boot")
    t.check("an image that returns success gives the prompt back", "error" not in out, out)
    out = cmd("cat /hello.txt")
    t.check("console and disks work after the image returned", HELLO.decode() in out, out)
    out = cmd("boot")
    t.check("a second boot finds nothing left to start", "no loaded kernel" in out, out)

    out = cmd("chainloader /tools/fail.efi")
    t.check("device path with a directory node",
            "/File(\\tools)/File(fail.efi)/EndEntire" in out, out)
    out = cmd("boot")
    t.check("a failure without exit data is no error", "error" not in out, out)

    cmd("chainloader /exit.efi")
    out = cmd("boot")
    t.check("the exit data of a failing image is the error", "error: %s" % EXIT_TEXT in out, out)

    # No Apple firmware volume here: every model's path is refused.
    out = cmd("appleloader")
    t.check("appleloader finds no model on OVMF", "error: can't find model" in out, out)
    out = cmd("boot")
    t.check("and leaves nothing to boot", "no loaded kernel" in out, out)

    out = cmd("chainloader /nothing.efi")
    t.check("a missing file is an error", "error" in out, out)

    m.type("chainloader /chain/vesk2.efi\r")
    m.expect("file path: ")
    m.expect(PROMPT)
    m.type("boot\r")
    before = m.expect(PROMPT, timeout=120)
    t.check("the chained image starts and shows its banner", "Welcome to VESK!" in before,
            before[-800:])
    out = cmd("set")
    pre = [l for l in out.splitlines() if l.startswith("prefix=")]
    t.check("its prefix is the directory of the chained file",
            bool(pre) and re.fullmatch(r"prefix=\(hd\d+,1\)/chain", pre[0]) is not None, out)


if __name__ == "__main__":
    sys.exit(main())
