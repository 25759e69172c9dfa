#!/usr/bin/env python3
"""Scripts and their expected output, run in vesk-emu: the configuration
language and normal mode end to end. Every file tests/script/cases/*.txt is
a group of cases:

    # a comment (outside sections)
    === name of the case
    --- script              the configuration, run with --script
    set x=1
    --- command             -c text, run at the first prompt
    echo $x
    --- keys                typed keys (--keys, vesk-emu escapes: \\n \\e ...)
    --- file EFI/BOOT/other.cfg
    text of a file on the boot disk (its FAT volume holds the image at
    EFI/BOOT/BOOTIA32.EFI, and the run starts with prefix=(hd0)/EFI/BOOT)
    --- disk                a further hard disk holding this text (64 KiB,
                            after the boot disk)
    --- modules read sleep  the build's NAME.mod copied to EFI/BOOT
    --- lists               the build's command.lst, fs.lst and handler.lst too
    --- image sh normal     an image of these modules instead of vesk.efi
    --- repeat 20           the command text once and 20 times over must
                            leave the kernel heap with as many blocks in use
    --- expect              what `vesk-emu -q` prints, exactly
    1
    --- expect-n            the same without the final newline
    --- status 1            the exit status (default 0)

A section runs from its "--- " line to the next "--- " or "===" line; blank
lines before "===" only separate cases. In expect sections "\\xHH" stands for
the byte HH (a backspace is "\\x08"). Runs use --deterministic -q.

    tests/script/test_scripts.py [CASE_FILE ...] [-k SUBSTRING]
"""

import concurrent.futures
import glob
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import ovmf  # noqa: E402

EMU = os.environ.get("VESK_EMU") or os.path.join(ovmf.BIN, "vesk-emu")
MKIMAGE = os.path.join(ovmf.BIN, "vesk-mkimage")
TIMEOUT = 60
TEXT_SECTIONS = ("script", "command", "keys", "file", "disk", "expect", "expect-n")
WORD_SECTIONS = ("modules", "lists", "image", "repeat", "status")
HEAP = re.compile(r"vesk-emu: heap: (\d+) blocks")


class CaseError(Exception):
    pass


def parse(path):
    """The cases of one file: dicts of their sections."""
    cases, case, section = [], None, None
    with open(path, encoding="utf-8") as f:
        for n, raw in enumerate(f.read().split("\n"), 1):
            where = "%s:%d" % (os.path.relpath(path), n)
            if raw.startswith("=== "):
                drop_trailing_blanks(section)
                case = {"name": raw[4:].strip(), "where": where, "files": {}}
                cases.append(case)
                section = None
                continue
            if raw.startswith("--- "):
                if case is None:
                    raise CaseError("%s: section outside a case" % where)
                words = raw[4:].split()
                kind, args = words[0], words[1:]
                if kind not in TEXT_SECTIONS + WORD_SECTIONS:
                    raise CaseError("%s: unknown section %r" % (where, kind))
                if kind == "file":
                    if len(args) != 1:
                        raise CaseError("%s: --- file PATH" % where)
                    section = case["files"].setdefault(args[0], [])
                elif kind == "disk":
                    section = []
                    case.setdefault("disks", []).append(section)
                elif kind in TEXT_SECTIONS:
                    section = case.setdefault(kind, [])
                else:
                    case[kind] = args
                    section = None
                continue
            if section is not None:
                section.append(raw)
            elif raw.strip() and not raw.startswith("#"):
                raise CaseError("%s: text outside a section" % where)
    drop_trailing_blanks(section)
    return cases


def drop_trailing_blanks(lines):
    while lines and lines[-1] == "":
        lines.pop()


ESCAPES = re.compile(r"\\x([0-9a-fA-F]{2})")


def text(lines, newline=True):
    return "\n".join(lines) + ("\n" if newline and lines else "")


def expected(lines, newline=True):
    return ESCAPES.sub(lambda m: chr(int(m.group(1), 16)), text(lines, newline))


def image_for(modules, work):
    if not modules:
        return os.path.join(ovmf.EFI_DIR, "vesk.efi")
    path = os.path.join(work, "vesk.efi")
    ovmf.run([MKIMAGE, "-o", path, "-d", ovmf.EFI_DIR] + modules)
    return path


def run_emu(args, keys=None):
    cmd = [EMU, "--deterministic", "-q"] + args
    if keys is not None:
        cmd += ["--keys", keys]
    try:
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        raise CaseError("no end after %ds: %s" % (TIMEOUT, " ".join(cmd)))
    return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")


def run_case(case, workdir):
    work = os.path.join(workdir, re.sub(r"[^A-Za-z0-9]+", "-", case["name"]).strip("-"))
    os.makedirs(work, exist_ok=True)
    image = image_for(case.get("image"), work)
    args = ["--image", image]

    files = {p: text(lines).encode() for p, lines in case["files"].items()}
    for m in case.get("modules", []):
        files["EFI/BOOT/%s.mod" % m] = ovmf.module_file(m)
    if "lists" in case:
        for name in ("command.lst", "fs.lst", "handler.lst"):
            files.setdefault("EFI/BOOT/" + name, os.path.join(ovmf.EFI_DIR, name))
    if files:
        files[ovmf.BOOT_PATH] = image
        esp = ovmf.make_fat(os.path.join(work, "esp.img"), files, size_mb=8)
        args += ["--disk", esp, "--snapshot", "--boot", "0:/" + ovmf.BOOT_PATH]
    for i, lines in enumerate(case.get("disks", [])):
        disk = os.path.join(work, "disk%d.img" % i)
        with open(disk, "wb") as f:
            f.write(text(lines).encode().ljust(64 * 1024, b"\0"))
        args += ["--disk", disk, "--snapshot"]
    if "script" in case:
        script = os.path.join(work, "case.cfg")
        with open(script, "w", encoding="utf-8") as f:
            f.write(text(case["script"]))
        args += ["--script", script]
    command = text(case["command"], newline=False) if "command" in case else None
    keys = text(case["keys"], newline=False) if "keys" in case else None

    problems = []
    if "repeat" in case:
        if command is None:
            raise CaseError("--- repeat needs a command")
        counts = []
        for times in (1, int(case["repeat"][0])):
            status, _, err = run_emu(args + ["--heap-stats", "-c", "\n".join([command] * times)],
                                     None if keys is None else keys * times)
            m = HEAP.search(err)
            if not m:
                raise CaseError("no heap figures (status %d):\n%s" % (status, err))
            counts.append(int(m.group(1)))
        if counts[0] != counts[1]:
            problems.append("heap blocks in use: %d after one run, %d after %s" %
                            (counts[0], counts[1], case["repeat"][0]))

    status, out, err = run_emu(args + ([] if command is None else ["-c", command]), keys)
    want_status = int(case.get("status", ["0"])[0])
    if "expect" in case or "expect-n" in case:
        want = expected(case["expect"]) if "expect" in case else expected(case["expect-n"], False)
        if out != want:
            problems.append("output differs:\n--- expected\n%s--- got\n%s" % (want, out))
    if status != want_status:
        problems.append("status %d, expected %d; stderr:\n%s" % (status, want_status, err))
    return problems


def main(argv):
    t = ovmf.Checks("script")
    pattern = None
    if "-k" in argv:
        i = argv.index("-k")
        pattern = argv[i + 1]
        argv = argv[:i] + argv[i + 2:]
    paths = argv or sorted(glob.glob(os.path.join(HERE, "cases", "*.txt")))
    try:
        ovmf.need(EMU, MKIMAGE, os.path.join(ovmf.EFI_DIR, "vesk.efi"), "mkfs.vfat", "mcopy")
        cases = [(p, c) for p in paths for c in parse(p)]
    except (ovmf.Failure, CaseError, OSError) as e:
        t.fail("read the cases", str(e))
        return t.finish()
    cases = [(p, c) for p, c in cases if not pattern or pattern in c["name"]]
    base = os.path.join(ovmf.BUILD, "script")

    def one(item):
        path, case = item
        group = os.path.splitext(os.path.basename(path))[0]
        try:
            return run_case(case, os.path.join(base, group))
        except (ovmf.Failure, CaseError, OSError, ValueError) as e:
            return [str(e)]

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(one, cases))
    for (path, case), problems in zip(cases, results):
        label = "%s: %s" % (os.path.splitext(os.path.basename(path))[0], case["name"])
        t.check(label, not problems, "%s\n%s" % (case["where"], "\n".join(problems)))
    return t.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
